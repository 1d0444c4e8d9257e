#include "tunnel/drop_counter.hpp"

#include <fmt/format.h>

namespace vdft::tunnel {

namespace {
constexpr const char* kReasonText[] = {
    "relay queue full", "stale",           "local receive buffer full", "local send buffer full",
    "local port refused", "lookup backlog full", "flow limit",
};
static_assert(std::size(kReasonText) == static_cast<std::size_t>(DropReason::count_));
constexpr const char* kReasonLabel[] = {
    "relay_queue_full", "stale",           "local_receive_buffer_full", "local_send_buffer_full",
    "local_port_refused", "lookup_backlog_full", "flow_limit",
};
static_assert(std::size(kReasonLabel) == static_cast<std::size_t>(DropReason::count_));
}  // namespace

void addDrops(DropCounts& into, const DropCounts& more) {
  for (std::size_t i = 0; i < kDropReasons; ++i) into[i] += more[i];
}

std::uint64_t dropTotal(const DropCounts& c) {
  std::uint64_t n = 0;
  for (auto v : c) n += v;
  return n;
}

const char* dropReasonLabel(DropReason r) { return kReasonLabel[static_cast<std::size_t>(r)]; }

DropCounts DropCounter::counts() const {
  DropCounts c{};
  for (std::size_t i = 0; i < kReasons; ++i) c[i] = counts_[i].load(std::memory_order_relaxed);
  return c;
}

std::uint64_t DropCounter::total() const {
  std::uint64_t n = 0;
  for (auto& c : counts_) n += c.load(std::memory_order_relaxed);
  return n;
}

std::optional<std::string> DropCounter::report(Clock::time_point now, bool final) {
  if (!final && lastLine_ && now - *lastLine_ < period_) return std::nullopt;
  std::array<std::uint64_t, kReasons> delta{};
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kReasons; ++i) {
    std::uint64_t c = counts_[i].load(std::memory_order_relaxed);
    delta[i] = c - reported_[i];
    sum += delta[i];
  }
  if (sum == 0) return std::nullopt;
  std::string parts;
  for (std::size_t i = 0; i < kReasons; ++i) {
    if (delta[i] == 0) continue;
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{} {}", kReasonText[i], delta[i]);
    reported_[i] += delta[i];
  }
  lastLine_ = now;
  return fmt::format("UDP datagrams dropped: {} ({}), {} in all", sum, parts, total());
}

}  // namespace vdft::tunnel
