#include "tunnel/relay_liveness.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vdft::tunnel {

using std::chrono::milliseconds;

namespace {

// `times` x `d`, saturating: a rhythm learned from very long silences must not wrap into a
// short limit.
milliseconds times(milliseconds d, int times) {
  const auto n = static_cast<milliseconds::rep>(std::max(times, 1));
  if (d.count() > std::numeric_limits<milliseconds::rep>::max() / n) return milliseconds::max();
  return d * n;
}

}  // namespace

std::optional<milliseconds> silenceLimit(const RelayRhythm& rhythm, const LivenessTiming& timing) {
  if (!rhythm.known()) return std::nullopt;
  milliseconds limit = std::max({timing.silenceFloor, times(rhythm.interval, timing.silenceIntervals),
                                 times(rhythm.allowance, timing.silenceIntervals)});
  if (timing.silenceCap) limit = std::min(limit, *timing.silenceCap);
  return limit;
}

RelayRhythm EndpointRhythm::get() const {
  std::lock_guard lock(mu_);
  return rhythm_;
}

void EndpointRhythm::measured(milliseconds gap) {
  std::lock_guard lock(mu_);
  rhythm_.interval = std::max(rhythm_.interval, gap);
  // An allowance no longer than the interval adds nothing; gone, it leaves room for a new one
  // should the relay slow down further.
  if (rhythm_.allowance <= rhythm_.interval) rhythm_.allowance = milliseconds::zero();
}

void EndpointRhythm::endedBySilence(milliseconds silence, bool receivedNothing, const LivenessTiming& timing) {
  std::lock_guard lock(mu_);
  if (rhythm_.allowance > milliseconds::zero()) {
    // Under an allowance no new one is set, so none ever builds on another. A connection
    // that heard nothing at all in three times that silence shows a frozen relay, not a slow one.
    if (receivedNothing) rhythm_.allowance = milliseconds::zero();
    return;
  }
  // Held to the interval's limit: its silence is allowed for, never beyond that limit.
  const auto limit = silenceLimit(rhythm_, timing);
  if (!limit || silence <= milliseconds::zero()) return;
  rhythm_.allowance = std::min(silence, *limit);
  ++rhythm_.allowanceId;
}

void EndpointRhythm::expire(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (rhythm_.allowanceId == id) rhythm_.allowance = milliseconds::zero();
}

RelayLiveness::RelayLiveness(std::shared_ptr<EndpointRhythm> endpoint, LivenessTiming timing, Clock::time_point start)
    : endpoint_(std::move(endpoint)), timing_(timing), last_(start) {}

void RelayLiveness::onBytes(Clock::time_point now) {
  heard_ = true;
  last_ = std::max(last_, now);
}

void RelayLiveness::onFrame(Clock::time_point now, bool ping) {
  onBytes(now);
  if (!ping) return;
  // Only gaps within one connection say anything about the relay's interval.
  std::optional<milliseconds> gap;
  if (lastPing_ && now >= *lastPing_) gap = std::chrono::duration_cast<milliseconds>(now - *lastPing_);
  lastPing_ = now;
  if (gap) endpoint_->measured(*gap);
  const RelayRhythm r = endpoint_->get();
  if (r.allowance <= milliseconds::zero()) {
    runFor_ = 0;
    return;
  }
  // A gap longer than the allowance has just raised the interval past it (and so ended it):
  // here every gap of the run is within the allowance.
  if (runFor_ != r.allowanceId || !gap) {
    runFor_ = r.allowanceId;
    runStart_ = now;
    return;
  }
  if (now - runStart_ >= times(r.allowance, timing_.silenceIntervals)) {
    endpoint_->expire(r.allowanceId);
    runFor_ = 0;
  }
}

void RelayLiveness::resumeListening(Clock::time_point now) { last_ = std::max(last_, now); }

milliseconds RelayLiveness::silentFor(Clock::time_point now) const {
  if (now <= last_) return milliseconds::zero();
  return std::chrono::duration_cast<milliseconds>(now - last_);
}

bool RelayLiveness::expired(Clock::time_point now) const {
  const auto l = limit();
  return l && silentFor(now) > *l;
}

milliseconds RelayLiveness::endForSilence(Clock::time_point now) {
  const milliseconds silence = silentFor(now);
  endpoint_->endedBySilence(silence, !heard_, timing_);
  return silence;
}

namespace {
std::string endpointKey(const std::string& host, int port) { return fmt::format("{}\n{}", host, port); }
}  // namespace

std::shared_ptr<EndpointRhythm> RelayRhythms::endpoint(const std::string& host, int port) {
  std::lock_guard lock(mu_);
  auto& slot = byEndpoint_[endpointKey(host, port)];
  if (!slot) slot = std::make_shared<EndpointRhythm>();
  return slot;
}

RelayRhythm RelayRhythms::known(const std::string& host, int port) const {
  std::shared_ptr<EndpointRhythm> e;
  {
    std::lock_guard lock(mu_);
    auto it = byEndpoint_.find(endpointKey(host, port));
    if (it == byEndpoint_.end()) return {};
    e = it->second;
  }
  return e->get();
}

std::shared_ptr<RelayRhythms> processRelayRhythms() {
  static const auto rhythms = std::make_shared<RelayRhythms>();
  return rhythms;
}

}  // namespace vdft::tunnel
