// Counts the datagrams a tunnel worker had to drop, by reason, and words the periodic log
// line about them. Counting is lock-free from any thread; report() is called by one task.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vdft::tunnel {

enum class DropReason : std::uint8_t {
  relayQueueFull,    // the queue towards the relay was full: the oldest datagram made room
  stale,             // waited too long in that queue to be worth sending
  localSocketFull,   // the local socket's receive buffer overflowed (the kernel's count)
  localSendBlocked,  // the local socket's send buffer was full
  localRefused,      // nothing listened on the local port
  lookupBacklog,     // the backlog held while the local target was being looked up was full
  flowLimit,         // a new flow was refused at the flow limit
  count_
};

inline constexpr std::size_t kDropReasons = static_cast<std::size_t>(DropReason::count_);
// Datagrams dropped, one count per reason (indexed by DropReason).
using DropCounts = std::array<std::uint64_t, kDropReasons>;
void addDrops(DropCounts& into, const DropCounts& more);
std::uint64_t dropTotal(const DropCounts& c);
// The reason as a metrics label value: "relay_queue_full", "stale", ...
const char* dropReasonLabel(DropReason r);

class DropCounter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DropCounter(Clock::duration period = std::chrono::seconds(5)) : period_(period) {}

  void add(DropReason r, std::uint64_t n = 1) {
    if (n == 0) return;
    counts_[static_cast<std::size_t>(r)].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t total() const;
  std::uint64_t count(DropReason r) const {
    return counts_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
  }
  DropCounts counts() const;

  // The text of the log line when datagrams were dropped since the last line and at least
  // one period has passed since it (the first line comes at once); nothing otherwise.
  // `final` (the worker is ending) reports what is left whatever the period.
  std::optional<std::string> report(Clock::time_point now, bool final = false);

 private:
  static constexpr std::size_t kReasons = kDropReasons;
  Clock::duration period_;
  std::array<std::atomic<std::uint64_t>, kReasons> counts_{};
  std::array<std::uint64_t, kReasons> reported_{};
  std::optional<Clock::time_point> lastLine_;
};

}  // namespace vdft::tunnel
