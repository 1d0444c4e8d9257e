#include "tunnel/relay_liveness.hpp"

#include <algorithm>

namespace vdft::tunnel {

using std::chrono::milliseconds;

std::optional<milliseconds> silenceLimit(const RelayPings& pings, const LivenessTiming& timing) {
  if (!pings.seen) return std::nullopt;
  const milliseconds cap = timing.silenceCap;
  if (pings.interval <= milliseconds::zero()) return cap;
  const milliseconds floor = std::min(timing.silenceFloor, cap);
  return std::clamp(pings.interval * timing.silenceIntervals, floor, cap);
}

RelayLiveness::RelayLiveness(RelayPings known, LivenessTiming timing, Clock::time_point start)
    : pings_(known), timing_(timing), lastFrame_(start) {}

void RelayLiveness::onFrame(Clock::time_point now, bool ping) {
  heard_ = true;
  lastFrame_ = std::max(lastFrame_, now);
  if (!ping) return;
  pings_.seen = true;
  // Only gaps within one connection say anything about the relay's interval; the longest
  // one wins so that an irregular relay is never timed out between two of its pings.
  if (lastPing_ && now > *lastPing_) {
    auto gap = std::chrono::duration_cast<milliseconds>(now - *lastPing_);
    pings_.interval = std::max(pings_.interval, gap);
  }
  lastPing_ = now;
}

milliseconds RelayLiveness::silentFor(Clock::time_point now) const {
  if (now <= lastFrame_) return milliseconds::zero();
  return std::chrono::duration_cast<milliseconds>(now - lastFrame_);
}

bool RelayLiveness::expired(Clock::time_point now) const {
  auto limit = silenceLimit(pings_, timing_);
  return limit && silentFor(now) > *limit;
}

}  // namespace vdft::tunnel
