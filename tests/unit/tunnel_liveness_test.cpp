// When silence from a relay ends a control connection: only once the relay's rhythm is
// known, after about three of its intervals (never less than the floor, with no cap unless
// one is set), on a clock the test drives; and what the endpoint registry learns.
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
  return t;
}

TEST(RelayLiveness, SilenceLimitFollowsTheRelaysInterval) {
  struct Case {
    const char* name;
    RelayPings pings;
    std::optional<std::chrono::milliseconds> limit;
  };
  const Case cases[] = {
      {"rhythm unknown", {0ms}, std::nullopt},
      {"every 15 s", {15s}, 45s},
      {"every 10 s", {10s}, 30s},
      {"every 4 s", {4s}, 12s},
      {"fast pinger: the floor", {1s}, 5s},
      {"every 60 s: three intervals, no cap", {60s}, 180s},
      {"every 10 min", {10min}, 30min},
      {"a rhythm learned from endless silence saturates", {std::chrono::milliseconds::max()},
       std::chrono::milliseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(silenceLimit(c.pings, timing()), c.limit);
  }
  // A set cap (DevMode sets floor and cap together) fixes the limit.
  LivenessTiming fixed = timing();
  fixed.silenceFloor = 1s;
  fixed.silenceCap = 1s;
  EXPECT_EQ(silenceLimit({100ms}, fixed), 1s);
  EXPECT_EQ(silenceLimit({60s}, fixed), 1s);
  EXPECT_EQ(silenceLimit({0ms}, fixed), std::nullopt);
}

TEST(RelayLiveness, LearnsFromPingsAndTimesOutOnlyOnceTheRhythmIsKnown) {
  const auto t0 = Clock::now();
  RelayLiveness l({}, timing(), t0);
  EXPECT_FALSE(l.heard());
  // Data without pings: the relay is alive but its rhythm unknown, so silence never counts.
  EXPECT_FALSE(l.onFrame(t0 + 1s, false));
  EXPECT_TRUE(l.heard());
  EXPECT_FALSE(l.expired(t0 + 10min));
  EXPECT_EQ(l.silentFor(t0 + 10min), 10min - 1s);

  // One ping says it pings, not how often: still no limit, however long the silence (a
  // relay pinging every few minutes must not be dropped before its second ping).
  EXPECT_FALSE(l.onFrame(t0 + 2s, true));
  EXPECT_EQ(l.pings(), (RelayPings{0ms}));
  EXPECT_FALSE(l.rhythmObserved());
  EXPECT_FALSE(l.expired(t0 + 2s + 1h));

  // The second ping shows the rhythm; the longest gap is kept.
  EXPECT_TRUE(l.onFrame(t0 + 62s, true));   // 60 s
  EXPECT_FALSE(l.onFrame(t0 + 80s, true));  // 18 s
  EXPECT_TRUE(l.rhythmObserved());
  EXPECT_EQ(l.pings(), (RelayPings{60s}));
  EXPECT_FALSE(l.expired(t0 + 80s + 180s));
  EXPECT_TRUE(l.expired(t0 + 80s + 180s + 1ms));

  // Any frame shows life, not only pings.
  l.onFrame(t0 + 100s, false);
  EXPECT_FALSE(l.expired(t0 + 100s + 180s));
  EXPECT_TRUE(l.expired(t0 + 100s + 181s));
}

TEST(RelayLiveness, ANewConnectionToARelayWithAKnownRhythmMustShowItselfInTime) {
  const auto t0 = Clock::now();
  RelayLiveness fresh(RelayPings{15s}, timing(), t0);
  EXPECT_FALSE(fresh.heard());
  EXPECT_FALSE(fresh.expired(t0 + 45s));
  EXPECT_TRUE(fresh.expired(t0 + 45s + 1ms));  // nothing at all since the connect

  // The first ping of the new connection is no gap: the interval it carries stays.
  RelayLiveness next(RelayPings{15s}, timing(), t0);
  next.onFrame(t0 + 40s, true);
  EXPECT_TRUE(next.heard());
  EXPECT_EQ(next.pings(), (RelayPings{15s}));
  EXPECT_FALSE(next.expired(t0 + 85s));
  EXPECT_TRUE(next.expired(t0 + 85s + 1ms));
}

TEST(RelayLiveness, ASilenceThatEndsAConnectionIsAllowedForByTheNext) {
  // Believed to ping every 15 s, the relay now pings every 60 s: the first connection (the
  // relay announced itself on it) ends after 45 s of silence; the next one allows three times
  // that silence and hears the relay.
  const auto t0 = Clock::now();
  RelayLiveness first(RelayPings{15s}, timing(), t0);
  first.onFrame(t0 + 10ms, false);
  ASSERT_TRUE(first.expired(t0 + 46s));
  EXPECT_EQ(first.endForSilence(t0 + 46s), 46s - 10ms);
  EXPECT_EQ(first.pings(), (RelayPings{15s, 46s - 10ms}));
  EXPECT_EQ(silenceLimit(first.pings(), timing()), 3 * (46s - 10ms));

  RelayLiveness second(first.pings(), timing(), t0 + 50s);
  EXPECT_FALSE(second.expired(t0 + 50s + 60s));
  second.onFrame(t0 + 50s + 60s, true);
  second.onFrame(t0 + 50s + 120s, true);
  EXPECT_EQ(second.pings().interval, 60s);
  EXPECT_FALSE(second.expired(t0 + 50s + 120s + 179s));

  // A connection the relay never said anything on keeps no silence: it was not the rhythm.
  RelayLiveness mute(RelayPings{15s}, timing(), t0);
  ASSERT_TRUE(mute.expired(t0 + 46s));
  mute.endForSilence(t0 + 46s);
  EXPECT_EQ(mute.pings(), (RelayPings{15s}));

  // Time the reader spent holding back is not the relay's silence.
  second.resumeListening(t0 + 50s + 400s);
  EXPECT_FALSE(second.expired(t0 + 50s + 400s + 179s));
  EXPECT_TRUE(second.expired(t0 + 50s + 400s + 181s));
}

TEST(RelayRhythms, WhatConnectionsToAnEndpointLearn) {
  const std::string host = "127.0.0.2";
  RelayRhythms r;
  EXPECT_FALSE(r.known(host, 9000).known());
  r.noteInterval(host, 9000, 15s);
  r.noteInterval(host, 9000, 10s);  // a shorter gap seen elsewhere does not undo the longer
  EXPECT_EQ(r.known(host, 9000), (RelayPings{15s}));
  // Another port or host is another relay.
  EXPECT_FALSE(r.known(host, 9001).known());
  EXPECT_FALSE(r.known("127.0.0.3", 9000).known());

  // A silence ended a connection: the next connections allow for it (three times over).
  r.noteSilence(host, 9000, 45s);
  const RelayPings allowing = r.known(host, 9000);
  EXPECT_EQ(allowing, (RelayPings{15s, 45s}));
  EXPECT_EQ(silenceLimit(allowing, LivenessTiming{}), 135s);

  struct Case {
    const char* name;
    bool answered;
    RelayPings after;
  };
  for (const Case& c : {Case{"the relay answers: it pings that rarely", true, {45s}},
                        Case{"the relay never answers: it is gone, not slow", false, {15s}}}) {
    SCOPED_TRACE(c.name);
    RelayRhythms e;
    e.noteInterval(host, 9000, 15s);
    e.noteSilence(host, 9000, 45s);
    const RelayPings startedWith = e.known(host, 9000);
    if (c.answered) e.noteAnswered(host, 9000, startedWith);
    else e.noteNeverAnswered(host, 9000, startedWith);
    EXPECT_EQ(e.known(host, 9000), c.after);
    // A longer silence noted meanwhile by another connection is not settled by this one.
    RelayRhythms f;
    f.noteInterval(host, 9000, 15s);
    f.noteSilence(host, 9000, 45s);
    const RelayPings older = f.known(host, 9000);
    f.noteSilence(host, 9000, 135s);
    if (c.answered) f.noteAnswered(host, 9000, older);
    else f.noteNeverAnswered(host, 9000, older);
    EXPECT_EQ(f.known(host, 9000).unconfirmed, 135s);
  }
  // Knowing nothing unconfirmed, neither changes anything.
  RelayRhythms g;
  g.noteInterval(host, 9000, 15s);
  g.noteAnswered(host, 9000, RelayPings{15s});
  g.noteNeverAnswered(host, 9000, RelayPings{15s});
  EXPECT_EQ(g.known(host, 9000), (RelayPings{15s}));
}

}  // namespace
}  // namespace vdft::tunnel
