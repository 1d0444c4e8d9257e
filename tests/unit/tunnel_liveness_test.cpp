// When silence from a relay ends a control connection: only for relays known to ping, after
// about three of their intervals, within the floor and the cap, on a clock the test drives.
#include <gtest/gtest.h>

#include "tunnel/relay_liveness.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = RelayLiveness::Clock;

LivenessTiming timing() {
  LivenessTiming t;
  t.silenceIntervals = 3;
  t.silenceFloor = 5s;
  t.silenceCap = 45s;
  return t;
}

TEST(RelayLiveness, SilenceLimitFollowsTheRelaysInterval) {
  struct Case {
    const char* name;
    RelayPings pings;
    std::optional<std::chrono::milliseconds> limit;
  };
  const Case cases[] = {
      {"never pinged", {false, 0ms}, std::nullopt},
      {"never pinged, stale interval ignored", {false, 10s}, std::nullopt},
      {"one ping, interval unknown: the cap", {true, 0ms}, 45s},
      {"every 15 s", {true, 15s}, 45s},
      {"every 10 s", {true, 10s}, 30s},
      {"every 4 s", {true, 4s}, 12s},
      {"fast pinger: the floor", {true, 1s}, 5s},
      {"slow pinger: the cap", {true, 60s}, 45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(silenceLimit(c.pings, timing()), c.limit);
  }
  // A floor above the cap (scaled-down tests set both) never lifts the limit past the cap.
  LivenessTiming odd = timing();
  odd.silenceFloor = 2s;
  odd.silenceCap = 1s;
  EXPECT_EQ(silenceLimit({true, 100ms}, odd), 1s);
}

TEST(RelayLiveness, LearnsFromPingsAndTimesOutOnlyARelayKnownToPing) {
  const auto t0 = Clock::now();
  RelayLiveness l({}, timing(), t0);
  EXPECT_FALSE(l.heard());
  // Data without pings: the relay is alive but not known to ping, so silence never counts.
  l.onFrame(t0 + 1s, false);
  EXPECT_TRUE(l.heard());
  EXPECT_FALSE(l.expired(t0 + 10min));
  EXPECT_EQ(l.silentFor(t0 + 10min), 10min - 1s);

  // The first ping says it pings; the interval is not known yet, so the cap applies.
  l.onFrame(t0 + 2s, true);
  EXPECT_EQ(l.pings(), (RelayPings{true, 0ms}));
  EXPECT_FALSE(l.expired(t0 + 2s + 45s));
  EXPECT_TRUE(l.expired(t0 + 2s + 45s + 1ms));

  // Gaps between its pings teach the interval; the longest one is kept.
  l.onFrame(t0 + 12s, true);  // 10 s
  l.onFrame(t0 + 18s, true);  // 6 s
  EXPECT_EQ(l.pings(), (RelayPings{true, 10s}));
  EXPECT_FALSE(l.expired(t0 + 18s + 30s));
  EXPECT_TRUE(l.expired(t0 + 18s + 30s + 1ms));

  // Any frame shows life, not only pings.
  l.onFrame(t0 + 40s, false);
  EXPECT_FALSE(l.expired(t0 + 40s + 30s));
  EXPECT_TRUE(l.expired(t0 + 40s + 31s));
}

TEST(RelayLiveness, ANewConnectionToARelayKnownToPingMustShowItselfInTime) {
  const auto t0 = Clock::now();
  RelayLiveness fresh(RelayPings{true, 4s}, timing(), t0);
  EXPECT_FALSE(fresh.heard());
  EXPECT_FALSE(fresh.expired(t0 + 12s));
  EXPECT_TRUE(fresh.expired(t0 + 12s + 1ms));  // nothing at all since the connect

  // The first ping of the new connection is no gap: the interval it carries stays.
  RelayLiveness next(RelayPings{true, 4s}, timing(), t0);
  next.onFrame(t0 + 11s, true);
  EXPECT_TRUE(next.heard());
  EXPECT_EQ(next.pings(), (RelayPings{true, 4s}));
  EXPECT_FALSE(next.expired(t0 + 23s));
}

}  // namespace
}  // namespace vdft::tunnel
