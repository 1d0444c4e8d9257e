// Deciding that a control connection is dead although its socket is still up. The client's
// own keep-alive expects no answer, so silence from the relay proves nothing by itself; but a
// relay whose rhythm is known (two of its own pings seen on one connection) stays audible,
// and when it falls silent for about three of its intervals it is frozen or unreachable. A
// relay whose rhythm is not known is never timed out this way (a black-holed path is left to
// the kernel's limit on unacknowledged data, which the client's own pings keep outstanding).
//
// Nothing fixes how often a relay pings, so the limit follows the relay wherever that leads:
// no cap in production. A silence that ended a connection the relay had talked on may be the
// relay's own rhythm, so the next connections allow three times that; the relay answering
// one of them bears it out, the relay never answering one at all (gone, not slow) drops it,
// so a frozen relay does not teach ever longer limits.
#pragma once

#include <algorithm>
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
  using ms = std::chrono::milliseconds;
  // The longest gap seen between two of its pings on one connection, or a silence borne out
  // as its rhythm (below). 0: unknown.
  ms interval{0};
  // The longest silence that ended a connection the relay had talked on, not borne out yet.
  ms unconfirmed{0};
  ms longest() const { return std::max(interval, unconfirmed); }
  bool known() const { return longest() > ms::zero(); }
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
  // The connection ends for the silence it has now; returns that silence. When the relay
  // had talked on this connection, the silence is kept as `unconfirmed`.
  std::chrono::milliseconds endForSilence(Clock::time_point now);
  bool heard() const { return heard_; }
  // The relay's rhythm showed on this connection itself: two of its pings or more.
  bool rhythmObserved() const { return pingsHere_ >= 2; }
  const RelayPings& pings() const { return pings_; }
  // What the connection started from.
  const RelayPings& startedWith() const { return startedWith_; }

 private:
  RelayPings pings_;
  RelayPings startedWith_;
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
  // A connection saw a gap of `interval` between two pings (the longest one is kept).
  void noteInterval(const std::string& host, int port, std::chrono::milliseconds interval);
  // A connection the relay had talked on ended for `silence`.
  void noteSilence(const std::string& host, int port, std::chrono::milliseconds silence);
  // A connection that started from `startedWith` heard the relay: an unconfirmed silence it
  // allowed for is the relay's rhythm.
  void noteAnswered(const std::string& host, int port, const RelayPings& startedWith);
  // A connection that started from `startedWith` ended for silence without ever hearing the
  // relay: the unconfirmed silence it allowed for was the relay going away, not its rhythm.
  void noteNeverAnswered(const std::string& host, int port, const RelayPings& startedWith);

 private:
  mutable std::mutex mu_;
  std::map<std::string, RelayPings> byEndpoint_;
};

// The daemon's one registry.
std::shared_ptr<RelayRhythms> processRelayRhythms();

}  // namespace vdft::tunnel
