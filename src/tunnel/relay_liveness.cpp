#include "tunnel/relay_liveness.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vdft::tunnel {

using std::chrono::milliseconds;

std::optional<milliseconds> silenceLimit(const RelayPings& pings, const LivenessTiming& timing) {
  if (!pings.known()) return std::nullopt;
  const auto intervals = static_cast<milliseconds::rep>(std::max(timing.silenceIntervals, 1));
  // Saturates: a rhythm learned from very long silences must not wrap into a short limit.
  const auto most = std::numeric_limits<milliseconds::rep>::max() / intervals;
  const milliseconds longest = pings.longest();
  milliseconds limit = longest.count() > most ? milliseconds::max() : longest * intervals;
  limit = std::max(limit, timing.silenceFloor);
  if (timing.silenceCap) limit = std::min(limit, *timing.silenceCap);
  return limit;
}

RelayLiveness::RelayLiveness(RelayPings known, LivenessTiming timing, Clock::time_point start)
    : pings_(known), startedWith_(known), timing_(timing), lastFrame_(start) {}

bool RelayLiveness::onFrame(Clock::time_point now, bool ping) {
  heard_ = true;
  lastFrame_ = std::max(lastFrame_, now);
  if (!ping) return false;
  ++pingsHere_;
  // Only gaps within one connection say anything about the relay's interval; the longest
  // one wins so that an irregular relay is never timed out between two of its pings.
  bool longer = false;
  if (lastPing_ && now > *lastPing_) {
    auto gap = std::chrono::duration_cast<milliseconds>(now - *lastPing_);
    longer = gap > pings_.interval;
    pings_.interval = std::max(pings_.interval, gap);
  }
  lastPing_ = now;
  return longer;
}

void RelayLiveness::resumeListening(Clock::time_point now) { lastFrame_ = std::max(lastFrame_, now); }

milliseconds RelayLiveness::silentFor(Clock::time_point now) const {
  if (now <= lastFrame_) return milliseconds::zero();
  return std::chrono::duration_cast<milliseconds>(now - lastFrame_);
}

bool RelayLiveness::expired(Clock::time_point now) const {
  auto limit = silenceLimit(pings_, timing_);
  return limit && silentFor(now) > *limit;
}

milliseconds RelayLiveness::endForSilence(Clock::time_point now) {
  const milliseconds silence = silentFor(now);
  if (heard_) pings_.unconfirmed = std::max(pings_.unconfirmed, silence);
  return silence;
}

namespace {
std::string endpointKey(const std::string& host, int port) { return fmt::format("{}\n{}", host, port); }
}  // namespace

RelayPings RelayRhythms::known(const std::string& host, int port) const {
  std::lock_guard lock(mu_);
  auto it = byEndpoint_.find(endpointKey(host, port));
  return it == byEndpoint_.end() ? RelayPings{} : it->second;
}

void RelayRhythms::noteInterval(const std::string& host, int port, milliseconds interval) {
  if (interval <= milliseconds::zero()) return;
  std::lock_guard lock(mu_);
  auto& slot = byEndpoint_[endpointKey(host, port)];
  slot.interval = std::max(slot.interval, interval);
}

void RelayRhythms::noteSilence(const std::string& host, int port, milliseconds silence) {
  if (silence <= milliseconds::zero()) return;
  std::lock_guard lock(mu_);
  auto& slot = byEndpoint_[endpointKey(host, port)];
  slot.unconfirmed = std::max(slot.unconfirmed, silence);
}

void RelayRhythms::noteAnswered(const std::string& host, int port, const RelayPings& startedWith) {
  if (startedWith.unconfirmed <= milliseconds::zero()) return;
  std::lock_guard lock(mu_);
  auto& slot = byEndpoint_[endpointKey(host, port)];
  slot.interval = std::max(slot.interval, startedWith.unconfirmed);
  // A longer silence noted since is still to be borne out.
  if (slot.unconfirmed <= startedWith.unconfirmed) slot.unconfirmed = milliseconds::zero();
}

void RelayRhythms::noteNeverAnswered(const std::string& host, int port, const RelayPings& startedWith) {
  if (startedWith.unconfirmed <= milliseconds::zero()) return;
  std::lock_guard lock(mu_);
  auto it = byEndpoint_.find(endpointKey(host, port));
  if (it != byEndpoint_.end() && it->second.unconfirmed <= startedWith.unconfirmed)
    it->second.unconfirmed = milliseconds::zero();
}

std::shared_ptr<RelayRhythms> processRelayRhythms() {
  static const auto rhythms = std::make_shared<RelayRhythms>();
  return rhythms;
}

}  // namespace vdft::tunnel
