// When silence from a relay ends a control connection: only once something is known of the
// relay's rhythm, after about three of its intervals (or of a standing allowance), never less
// than the floor and with no cap unless one is set; what each endpoint's memory learns; and
// whole runs of connections to simulated relays on a virtual clock, at production timing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tunnel/relay_liveness.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = RelayLiveness::Clock;
using ms = std::chrono::milliseconds;

LivenessTiming timing() { return LivenessTiming{}; }  // production: 3 intervals, 5 s floor, no cap

std::shared_ptr<EndpointRhythm> endpointKnowing(ms interval) {
  auto e = std::make_shared<EndpointRhythm>();
  if (interval > 0ms) e->measured(interval);
  return e;
}

TEST(RelayLiveness, SilenceLimitFollowsTheRelaysIntervalAndAllowance) {
  struct Case {
    const char* name;
    RelayRhythm rhythm;
    std::optional<ms> limit;
  };
  const Case cases[] = {
      {"nothing known", {}, std::nullopt},
      {"every 15 s", {15s}, 45s},
      {"every 4 s", {4s}, 12s},
      {"fast pinger: the floor", {1s}, 5s},
      {"every 60 s: three intervals, no cap", {60s}, 180s},
      {"every 10 min", {10min}, 30min},
      {"an allowance standing: three of it", {15s, 45s, 1}, 135s},
      {"an allowance below the interval adds nothing", {15s, 10s, 1}, 45s},
      {"endless silence saturates", {ms::max()}, ms::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(silenceLimit(c.rhythm, timing()), c.limit);
  }
  // A set cap (DevMode sets floor and cap together) fixes the limit.
  LivenessTiming fixed;
  fixed.silenceFloor = 1s;
  fixed.silenceCap = 1s;
  EXPECT_EQ(silenceLimit({100ms}, fixed), 1s);
  EXPECT_EQ(silenceLimit({60s, 180s, 1}, fixed), 1s);
  EXPECT_EQ(silenceLimit({}, fixed), std::nullopt);
}

TEST(RelayLiveness, LearnsFromPingsAndTimesOutOnlyOnceTheRhythmIsKnown) {
  const auto t0 = Clock::now();
  auto e = std::make_shared<EndpointRhythm>();
  RelayLiveness l(e, timing(), t0);
  EXPECT_FALSE(l.heard());
  // Data without pings: the relay is alive but its rhythm unknown, so silence never counts.
  l.onFrame(t0 + 1s, false);
  EXPECT_TRUE(l.heard());
  EXPECT_FALSE(l.expired(t0 + 10min));
  EXPECT_EQ(l.silentFor(t0 + 10min), 10min - 1s);

  // One ping says it pings, not how often: still no limit, however long the silence (a
  // relay pinging every few minutes must not be dropped before its second ping).
  l.onFrame(t0 + 2s, true);
  EXPECT_FALSE(e->get().known());
  EXPECT_FALSE(l.expired(t0 + 2s + 1h));

  // The second ping shows the rhythm; the longest gap is kept.
  l.onFrame(t0 + 62s, true);  // 60 s
  l.onFrame(t0 + 80s, true);  // 18 s
  EXPECT_EQ(e->get(), (RelayRhythm{60s}));
  EXPECT_FALSE(l.expired(t0 + 80s + 180s));
  EXPECT_TRUE(l.expired(t0 + 80s + 180s + 1ms));

  // Any frame shows life, and so do bytes of a frame still arriving.
  l.onFrame(t0 + 100s, false);
  EXPECT_FALSE(l.expired(t0 + 100s + 180s));
  l.onBytes(t0 + 250s);
  EXPECT_FALSE(l.expired(t0 + 250s + 180s));
  EXPECT_TRUE(l.expired(t0 + 250s + 181s));

  // Time the reader spent holding back is not the relay's silence.
  l.resumeListening(t0 + 900s);
  EXPECT_FALSE(l.expired(t0 + 900s + 180s));
  EXPECT_TRUE(l.expired(t0 + 900s + 181s));

  // A fresh connection to the endpoint is held to what is known from the start.
  RelayLiveness fresh(e, timing(), t0 + 1000s);
  EXPECT_FALSE(fresh.expired(t0 + 1000s + 180s));
  EXPECT_TRUE(fresh.expired(t0 + 1000s + 181s));
  // Its first ping is no gap: the interval stays.
  fresh.onFrame(t0 + 1001s, true);
  EXPECT_EQ(e->get(), (RelayRhythm{60s}));
}

// What one endpoint's memory makes of what its connections report.
TEST(EndpointRhythm, AllowancesComeOnlyFromTheMeasuredLimitAndGo) {
  using Step = std::function<void(EndpointRhythm&)>;
  auto ended = [](ms silence, bool nothing) {
    return Step([=](EndpointRhythm& e) { e.endedBySilence(silence, nothing, timing()); });
  };
  auto gap = [](ms g) { return Step([=](EndpointRhythm& e) { e.measured(g); }); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    RelayRhythm after;
  };
  const Case cases[] = {
      {"a shorter gap leaves the longer one", {gap(15s), gap(10s)}, {15s}},
      {"ended under the measured limit: its silence is allowed for", {gap(15s), ended(45250ms, false)}, {15s, 45s, 1}},
      {"so is a silence on which nothing came", {gap(15s), ended(45250ms, true)}, {15s, 45s, 1}},
      {"ended under an allowance after hearing the relay: no new allowance",
       {gap(15s), ended(45s, false), ended(135s, false)}, {15s, 45s, 1}},
      {"ended under an allowance having heard nothing: the relay froze",
       {gap(15s), ended(45s, false), ended(135s, true)}, {15s, 0s, 1}},
      {"after that the measured limit again, and a new allowance from it",
       {gap(15s), ended(45s, false), ended(135s, true), ended(45s, true)}, {15s, 45s, 2}},
      {"a gap within the allowance raises the interval and keeps it", {gap(15s), ended(45s, false), gap(30s)},
       {30s, 45s, 1}},
      {"a gap past the allowance is the interval now; the allowance adds nothing",
       {gap(15s), ended(45s, false), gap(60s)}, {60s, 0s, 1}},
      {"a stale expiry changes nothing",
       {gap(15s), ended(45s, false), ended(135s, true), ended(45s, false),
        Step([](EndpointRhythm& e) { e.expire(1); })},
       {15s, 45s, 2}},
      {"the expiry of the standing allowance", {gap(15s), ended(45s, false), Step([](EndpointRhythm& e) { e.expire(1); })},
       {15s, 0s, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointRhythm e;
    for (const auto& s : c.steps) s(e);
    EXPECT_EQ(e.get(), c.after);
  }
}

TEST(RelayLiveness, EveryConnectionReadsWhatTheEndpointKnowsAsItRuns) {
  const auto t0 = Clock::now();
  auto e = endpointKnowing(15s);
  RelayLiveness a(e, timing(), t0);
  RelayLiveness b(e, timing(), t0 + 10s);
  b.onFrame(t0 + 10s, false);
  ASSERT_TRUE(a.expired(t0 + 46s));
  a.endForSilence(t0 + 46s);
  // b, running all along, gets the allowance a left at once.
  EXPECT_EQ(b.limit(), 135s);
  EXPECT_FALSE(b.expired(t0 + 10s + 100s));

  // b hears the relay's pings in the old rhythm: once they span three allowances with no gap
  // longer than one, the allowance goes and b is held to three intervals again.
  auto t = t0 + 20s;
  b.onFrame(t, true);
  for (int i = 0; i < 8; ++i) b.onFrame(t += 15s, true);  // 120 s of pings
  EXPECT_EQ(b.limit(), 135s);
  b.onFrame(t += 15s, true);  // 135 s
  EXPECT_EQ(b.limit(), 45s);
  EXPECT_EQ(e->get().allowance, 0s);
  EXPECT_TRUE(b.expired(t + 46s));

  // A run broken by a gap longer than the allowance proves nothing about the old rhythm;
  // that gap is the relay's interval from now on.
  auto f = endpointKnowing(15s);
  f->endedBySilence(45s, false, timing());
  RelayLiveness c(f, timing(), t0);
  c.onFrame(t0 + 1s, true);
  c.onFrame(t0 + 61s, true);
  EXPECT_EQ(f->get(), (RelayRhythm{60s, 0s, 1}));
  EXPECT_EQ(c.limit(), 180s);
}

// A relay over virtual time. On each connection it pings every `gap(k)` (the k-th gap, from
// the moment it takes the connection) and, when `answers`, sends a frame at once (its
// capabilities). Frozen, it sends nothing and keeps no time: it takes a connection made
// meanwhile at the thaw, and a ping due meanwhile comes a whole gap after it.
struct SimRelay {
  std::function<ms(int)> gap;  // none: never pings
  bool answers = false;
  std::vector<std::pair<ms, ms>> frozen;  // [from, to)

  ms thawed(ms t) const {
    for (auto [from, to] : frozen)
      if (t >= from && t < to) return to;
    return t;
  }
  std::optional<ms> nextPing(ms after, int k) const {
    if (!gap) return std::nullopt;
    ms due = after + gap(k);
    for (ms t = thawed(due); t != due; t = thawed(due)) due = t + gap(k);
    return due;
  }
};

struct Ended {
  ms at;        // since the first connect
  ms silence;
  bool heard;   // anything arrived on it
};

constexpr ms step = 250ms;  // how often the watchdog looks

// Connects to `relay` again and again (each reconnect 1 s after a loss) until `until`, with
// the watchdog looking every `step`, and returns the connections the silence rule ended.
std::vector<Ended> connectUntil(const SimRelay& relay, const std::shared_ptr<EndpointRhythm>& e, ms until) {
  const auto t0 = Clock::now();
  std::vector<Ended> out;
  ms start = 0ms;
  while (start < until) {
    RelayLiveness l(e, timing(), t0 + start);
    const ms taken = relay.thawed(start);
    bool capability = relay.answers;  // still to come, at `taken`
    int k = 0;
    std::optional<ms> ping = relay.nextPing(taken, k);
    bool ended = false;
    for (ms now = start + step; now <= until && !ended; now += step) {
      if (capability && taken <= now) {
        l.onFrame(t0 + taken, false);
        capability = false;
      }
      while (ping && *ping <= now) {
        l.onFrame(t0 + *ping, true);
        ping = relay.nextPing(*ping, ++k);
      }
      if (l.expired(t0 + now)) {
        const bool heard = l.heard();
        out.push_back({now, l.endForSilence(t0 + now), heard});
        start = now + 1s;
        ended = true;
      }
    }
    if (!ended) break;
  }
  return out;
}

std::function<ms(int)> every(ms g) {
  return [g](int) { return g; };
}

ms longestSilence(const std::vector<Ended>& ended) {
  ms most = 0ms;
  for (const auto& e : ended) most = std::max(most, e.silence);
  return most;
}

TEST(RelayLiveness, RunsOfConnectionsToSimulatedRelays) {
  struct Case {
    const char* name;
    SimRelay relay;
    ms known;  // interval measured by earlier connections
    ms until;
    std::function<void(const std::vector<Ended>&, const RelayRhythm&)> check;
  };
  const Case cases[] = {
      {"pinging every 60 s, nothing known: kept up, and its interval learned",
       {every(60s), false, {}}, 0s, 2h,
       [](const auto& ended, const RelayRhythm& r) {
         EXPECT_TRUE(ended.empty());
         EXPECT_EQ(r, (RelayRhythm{60s}));
       }},
      {"believed every 15 s, now every 60 s: one connection lost, the next learns it",
       {every(60s), false, {}}, 15s, 2h,
       [](const auto& ended, const RelayRhythm& r) {
         ASSERT_EQ(ended.size(), 1u);
         EXPECT_LE(ended[0].silence, 45s + step);
         EXPECT_EQ(r.interval, 60s);
         EXPECT_EQ(r.allowance, 0s);
       }},
      {"jittery: every 15 s, each fourth gap 50 s: the long gap is taught for good",
       {[](int k) { return k % 4 == 3 ? 50s : 15s; }, false, {}}, 0s, 2h,
       [](const auto& ended, const RelayRhythm& r) {
         ASSERT_EQ(ended.size(), 1u);  // the first connection knew only 15 s
         EXPECT_EQ(r.interval, 50s);
       }},
      {"frozen at the first connect, its rhythm known: found in three intervals",
       {every(15s), true, {{0s, 24h}}}, 15s, 1h,
       [](const auto& ended, const RelayRhythm& r) {
         ASSERT_GE(ended.size(), 10u);
         EXPECT_FALSE(ended[0].heard);
         EXPECT_LE(ended[0].silence, 45s + step);
         EXPECT_LE(longestSilence(ended), 135s + step);  // one allowance at most
         EXPECT_EQ(r.interval, 15s);
       }},
      {"answers each connect, then silent: never beyond one allowance",
       {nullptr, true, {}}, 15s, 3h,
       [](const auto& ended, const RelayRhythm& r) {
         ASSERT_GE(ended.size(), 50u);
         EXPECT_LE(ended[0].silence, 45s + step);
         for (const auto& e : ended) EXPECT_TRUE(e.heard);
         EXPECT_LE(longestSilence(ended), 135s + step);
         EXPECT_EQ(r.interval, 15s);
         EXPECT_LE(r.allowance, 45s);
       }},
      {"every 15 s, frozen for 10 min and thawed: pinging in its old rhythm again, its next "
       "freeze is found in three intervals",
       {every(15s), false, {{600s, 1200s}, {3000s, 4000s}}}, 0s, 3500s,
       [](const auto& ended, const RelayRhythm& r) {
         ASSERT_FALSE(ended.empty());
         EXPECT_LE(ended[0].silence, 45s + step);  // the first freeze found
         EXPECT_LE(longestSilence(ended), 135s + step);
         std::vector<Ended> second;
         for (const auto& e : ended) {
           EXPECT_TRUE(e.at < 1200s + 135s + step || e.at > 3000s) << "lost after the thaw at " << e.at.count();
           if (e.at > 3000s) second.push_back(e);
         }
         ASSERT_FALSE(second.empty());
         EXPECT_LE(second[0].at, 3000s + 45s + step);
         EXPECT_EQ(r.interval, 15s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = endpointKnowing(c.known);
    const auto ended = connectUntil(c.relay, e, c.until);
    c.check(ended, e->get());
  }
}

TEST(RelayRhythms, EachEndpointHasItsOwnMemory) {
  RelayRhythms r;
  EXPECT_FALSE(r.known("127.0.0.2", 9000).known());
  r.endpoint("127.0.0.2", 9000)->measured(15s);
  EXPECT_EQ(r.known("127.0.0.2", 9000), (RelayRhythm{15s}));
  EXPECT_EQ(r.endpoint("127.0.0.2", 9000), r.endpoint("127.0.0.2", 9000));  // shared
  // Another port or host is another relay.
  EXPECT_FALSE(r.known("127.0.0.2", 9001).known());
  EXPECT_FALSE(r.known("127.0.0.3", 9000).known());
}

}  // namespace
}  // namespace vdft::tunnel
