// Deciding that a control connection is dead although its socket is still up. The client's
// own keep-alive expects no answer, so silence from the relay proves nothing by itself; but a
// relay whose rhythm is known stays audible, and when it falls silent for about three of its
// intervals it is frozen or unreachable. While nothing is known of its rhythm no silence ends
// a connection (a black-holed path is left to the kernel's limit on unacknowledged data,
// which the client's own pings keep outstanding).
//
// What is known is kept per relay endpoint and shared by every connection to it:
// - the interval: the longest gap measured between two consecutive pings on one connection.
//   Only such measurements raise it, and nothing lowers it (a relay that sometimes waits
//   longer between pings is given that long for good).
// - an allowance: the silence that ended a connection held to the interval's limit. Nothing
//   fixes how often a relay pings, so it may ping less often than measured so far; the next
//   connections allow three times that silence, long enough to measure its real interval. An
//   allowance is set only by a connection that ends while none stands, so it is never more
//   than the interval's limit and never compounds. It goes when a connection under it hears
//   nothing at all before its limit (the relay is frozen or gone), when one hears the relay's
//   pings for three allowances without a gap longer than one (its old rhythm is back: the next
//   freeze is found within three intervals again), or when the interval grows past it.
// A connection's limit is max(floor, 3 x interval, 3 x allowance), re-read as it runs, so it
// gains what other connections learn at once and loses an allowance when it goes.
//
// Pure logic on a caller-supplied clock; the endpoint memory is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vdft::tunnel {

struct LivenessTiming {
  using ms = std::chrono::milliseconds;
  int silenceIntervals = 3;  // silence allowed, in the relay's intervals (and allowances)
  ms silenceFloor{5'000};    // never less (absorbs scheduling hiccups of fast-pinging relays)
  // Never more. None in production; DevMode sets it with the floor to fix the limit.
  std::optional<ms> silenceCap;
};

// What is known of one relay endpoint's pings.
struct RelayRhythm {
  using ms = std::chrono::milliseconds;
  ms interval{0};   // 0: no gap measured yet
  ms allowance{0};  // 0: none stands
  std::uint64_t allowanceId = 0;  // which allowance stands: each one set gets a new id
  bool known() const { return interval > ms::zero() || allowance > ms::zero(); }
  bool operator==(const RelayRhythm&) const = default;
};

// The silence that ends a connection to this relay; none while nothing is known.
std::optional<std::chrono::milliseconds> silenceLimit(const RelayRhythm& rhythm, const LivenessTiming& timing);

// The memory of one endpoint, shared by every connection to it. Thread-safe.
class EndpointRhythm {
 public:
  using ms = std::chrono::milliseconds;
  RelayRhythm get() const;
  // A gap between two consecutive pings on one connection.
  void measured(ms gap);
  // A connection ended for `silence`; `receivedNothing`: the relay sent it nothing at all.
  void endedBySilence(ms silence, bool receivedNothing, const LivenessTiming& timing);
  // A connection heard the relay's old rhythm for long enough under allowance `id`.
  void expire(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  RelayRhythm rhythm_;
};

// One connection's view. Not thread-safe; the owner serialises calls.
class RelayLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;
  RelayLiveness(std::shared_ptr<EndpointRhythm> endpoint, LivenessTiming timing, Clock::time_point start);

  // Bytes arrived from the relay (part of a frame is enough: a large frame arriving slowly
  // is the relay talking).
  void onBytes(Clock::time_point now);
  // A whole frame arrived; pings also measure the interval.
  void onFrame(Clock::time_point now, bool ping);
  // The reader took nothing from the relay for a while (its own back-pressure): that time is
  // no silence of the relay's, so the count starts again from `now`.
  void resumeListening(Clock::time_point now);
  // How long nothing has arrived (since the start when nothing has).
  ms silentFor(Clock::time_point now) const;
  std::optional<ms> limit() const { return silenceLimit(endpoint_->get(), timing_); }
  bool expired(Clock::time_point now) const;
  // The connection ends for the silence it has now (tells the endpoint); returns that silence.
  ms endForSilence(Clock::time_point now);
  // Anything at all has arrived.
  bool heard() const { return heard_; }
  const EndpointRhythm& endpoint() const { return *endpoint_; }

 private:
  std::shared_ptr<EndpointRhythm> endpoint_;
  LivenessTiming timing_;
  Clock::time_point last_;  // the last arrival, or the start, or the end of a pause
  std::optional<Clock::time_point> lastPing_;
  // The run of pings heard under allowance `runFor_` (0: none) since `runStart_`.
  std::uint64_t runFor_ = 0;
  Clock::time_point runStart_;
  bool heard_ = false;
};

// What this process knows of each relay endpoint's pings: a tunnel's first connection to a
// relay whose rhythm other connections (or its own earlier sessions) measured is held to the
// same rule, so one frozen at the connect is found. Thread-safe.
class RelayRhythms {
 public:
  std::shared_ptr<EndpointRhythm> endpoint(const std::string& host, int port);
  RelayRhythm known(const std::string& host, int port) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<EndpointRhythm>> byEndpoint_;
};

// The daemon's one registry.
std::shared_ptr<RelayRhythms> processRelayRhythms();

}  // namespace vdft::tunnel
