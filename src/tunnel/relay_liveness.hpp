// Deciding that a control connection is dead although its socket is still up. The client's
// own keep-alive expects no answer, so silence from the relay proves nothing by itself; but a
// relay whose rhythm is known (two of its own pings seen on one connection) stays audible,
// and when it falls silent for about three of its intervals it is frozen or unreachable. A
// relay whose rhythm is not known is never timed out this way (a black-holed path is left to
// the kernel's limit on unacknowledged data, which the client's own pings keep outstanding).
//
// Nothing fixes how often a relay pings, so the limit follows the relay wherever that leads:
// no cap in production. A silence that ended a connection is remembered as part of the
// relay's rhythm, so a relay that only pings less often than it was believed to is dropped
// once, never again the same way.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vdft::tunnel {

struct LivenessTiming {
  using ms = std::chrono::milliseconds;
  int silenceIntervals = 3;  // silence allowed, in the relay's ping intervals
  ms silenceFloor{5'000};    // never less (absorbs scheduling hiccups of fast-pinging relays)
  // Never more. None in production; DevMode sets it with the floor to fix the limit.
  std::optional<ms> silenceCap;
};

// What connections to a relay have learned about its own pings.
struct RelayPings {
  // The longest silence known to be normal for the relay: the longest gap seen between two
  // of its pings on one connection, or a silence that ended a connection to it. 0: unknown.
  std::chrono::milliseconds interval{0};
  bool known() const { return interval > std::chrono::milliseconds::zero(); }
  bool operator==(const RelayPings&) const = default;
};

// The silence that ends a connection to this relay; none while its rhythm is not known.
std::optional<std::chrono::milliseconds> silenceLimit(const RelayPings& pings, const LivenessTiming& timing);

// One connection's view. Not thread-safe; the owner serialises calls.
class RelayLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  RelayLiveness(RelayPings known, LivenessTiming timing, Clock::time_point start);

  // A frame arrived from the relay (any frame shows it is alive; pings also teach the
  // interval). True when it made the known interval longer.
  bool onFrame(Clock::time_point now, bool ping);
  // The reader took nothing from the relay for a while (back-pressure): that time is no
  // silence of the relay's, so the count starts again from `now`.
  void resumeListening(Clock::time_point now);
  // How long nothing has arrived (since the start when nothing has).
  std::chrono::milliseconds silentFor(Clock::time_point now) const;
  // True once the relay's rhythm is known and it has been silent for longer than its limit.
  bool expired(Clock::time_point now) const;
  // The connection ends for the silence it has now: the relay, if it is alive, pings less
  // often than that, which is what the next connection to it must allow for.
  void endForSilence(Clock::time_point now);
  bool heard() const { return heard_; }
  // The relay's rhythm showed on this connection itself: two of its pings or more.
  bool rhythmObserved() const { return pingsHere_ >= 2; }
  const RelayPings& pings() const { return pings_; }

 private:
  RelayPings pings_;
  LivenessTiming timing_;
  Clock::time_point lastFrame_;
  std::optional<Clock::time_point> lastPing_;  // this connection's previous ping
  int pingsHere_ = 0;
  bool heard_ = false;
};

// What this process has learned about the pings of each relay endpoint, shared by every
// connection to it: a tunnel's first connection to a relay that others (or its own earlier
// sessions) found to ping is held to the same rule, so one frozen at the connect is found.
// Thread-safe.
class RelayRhythms {
 public:
  RelayPings known(const std::string& host, int port) const;
  // Keeps the longest interval learned for the endpoint.
  void learn(const std::string& host, int port, const RelayPings& pings);

 private:
  mutable std::mutex mu_;
  std::map<std::string, RelayPings> byEndpoint_;
};

// The daemon's one registry.
std::shared_ptr<RelayRhythms> processRelayRhythms();

}  // namespace vdft::tunnel
