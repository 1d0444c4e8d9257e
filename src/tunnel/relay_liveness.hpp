// Deciding that a control connection is dead although its socket is still up. The client's
// own keep-alive expects no answer, so silence from the relay proves nothing by itself; but a
// relay that has been seen sending pings of its own stays audible, and when it falls silent
// for a few of its intervals it is frozen or unreachable. A relay that never pings is never
// timed out this way (a black-holed path is left to the kernel's limit on unacknowledged
// data, which the client's own pings keep outstanding).
#pragma once

#include <chrono>
#include <optional>

namespace vdft::tunnel {

struct LivenessTiming {
  using ms = std::chrono::milliseconds;
  int silenceIntervals = 3;  // silence allowed, in the relay's ping intervals
  ms silenceFloor{5'000};    // never less (absorbs scheduling hiccups of fast-pinging relays)
  ms silenceCap{45'000};     // never more; also the limit while the interval is not yet known
};

// What connections to a relay have learned about its own pings; a runner carries it from one
// connection to the next one to the same node.
struct RelayPings {
  bool seen = false;                      // the relay has sent at least one ping
  std::chrono::milliseconds interval{0};  // longest gap seen between two of its pings; 0 unknown
  bool operator==(const RelayPings&) const = default;
};

// The silence that ends a connection to this relay; none while it is not known to ping.
std::optional<std::chrono::milliseconds> silenceLimit(const RelayPings& pings, const LivenessTiming& timing);

// One connection's view. Not thread-safe; the owner serialises calls.
class RelayLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  RelayLiveness(RelayPings known, LivenessTiming timing, Clock::time_point start);

  // A frame arrived from the relay (any frame shows it is alive; pings also teach the interval).
  void onFrame(Clock::time_point now, bool ping);
  // How long nothing has arrived (since the start when nothing has).
  std::chrono::milliseconds silentFor(Clock::time_point now) const;
  // True once the relay is known to ping and has been silent for longer than its limit.
  bool expired(Clock::time_point now) const;
  bool heard() const { return heard_; }
  const RelayPings& pings() const { return pings_; }

 private:
  RelayPings pings_;
  LivenessTiming timing_;
  Clock::time_point lastFrame_;
  std::optional<Clock::time_point> lastPing_;  // this connection's previous ping
  bool heard_ = false;
};

}  // namespace vdft::tunnel
