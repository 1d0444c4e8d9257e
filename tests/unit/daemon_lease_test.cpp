// Runtime leases: renewal timing by an injected clock, expiry stopping a session, release
// on stop and none after a hand-over's detach, and the expected-lease snapshot of remote
// commands.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/remote_command.hpp"
#include "api/time_text.hpp"
#include "base/log.hpp"
#include "daemon/lease.hpp"
#include "daemon/manager.hpp"
#include "support/daemon_fakes.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonWorld;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }
  std::unique_ptr<Manager> manager() {
    auto o = world.options();
    o.lease.now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    return std::make_unique<Manager>("1.2.3", o);
  }
  void setClock(SysClock::time_point t) {
    std::lock_guard lock(clockMu);
    clock = t;
  }
  std::string addLeased(const std::string& name, int port) {
    return world.addTunnel(name, port, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  }
  sim::Lease leaseOf(const std::string& leaseID) {
    for (const auto& l : world.sim.state->leases()) {
      if (l.leaseId == leaseID) return l;
    }
    return {};
  }
  // The expiry as the client read it from the wire.
  SysClock::time_point wireExpiry(const std::string& leaseID) {
    return *api::parseRFC3339(api::formatRFC3339UTC(leaseOf(leaseID).expires));
  }
  int renewals(const std::string& leaseID) {
    return world.sim.count("primary", "POST", "/api/agent/runtime/leases/" + leaseID + "/renew");
  }
  int releases(const std::string& leaseID = "") {
    int n = 0;
    for (const auto& r : world.sim.state->requests()) {
      if (r.path.starts_with("/api/agent/runtime/leases/" + leaseID) && r.path.ends_with("/release")) ++n;
    }
    return n;
  }

  DaemonWorld world;
  std::mutex clockMu;
  SysClock::time_point clock = SysClock::now();
};

TEST_F(LeaseTest, RenewsAtFortyFiveSecondsBeforeExpiryButNotFortySix) {
  addLeased("Alpha", 25001);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto s = m->findSession("Alpha");
  auto lease = s->leaseIdentity();
  ASSERT_FALSE(lease.id.empty());
  const auto expiry = wireExpiry(lease.id);

  setClock(expiry - 46s);
  m->renewRuntimeLeases();
  EXPECT_EQ(renewals(lease.id), 0);

  setClock(expiry - 45s);
  m->renewRuntimeLeases();
  EXPECT_EQ(renewals(lease.id), 1);
  EXPECT_EQ(s->leaseIdentity().id, lease.id);

  // The renewed expiry moved forward: the same clock is no longer due.
  m->renewRuntimeLeases();
  EXPECT_EQ(renewals(lease.id), 1);
  EXPECT_FALSE(s->leaseExpired(expiry - 45s));
}

TEST_F(LeaseTest, UnparsableExpiryIsRenewedAtEveryPass) {
  std::string id = addLeased("Alpha", 25001);
  // The service's lease answers carry an expiry nobody can read.
  sim::Fault f;
  f.method = "POST";
  f.pathPrefix = "/api/agent/runtime/";
  f.status = 200;
  f.body = R"({"success":true,"lease":{"lease_id":"lease-x","generation":1,"expires_at":"soon","control_token":"tok"}})";
  world.sim.state->addFault(f);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto s = m->findSession("Alpha");
  ASSERT_EQ(s->leaseIdentity().id, "lease-x");
  EXPECT_FALSE(s->leaseExpired(SysClock::now() + 24h));  // unknown expiry never counts as passed
  for (int i = 1; i <= 3; ++i) {
    m->renewRuntimeLeases();
    EXPECT_EQ(renewals("lease-x"), i);
  }
  (void)id;
}

// An expiry beyond what the clock holds is as late as a time can be: never due, never
// passed (it used to read as unknown, and be renewed at every pass).
TEST_F(LeaseTest, ExpiryInTheYear9999IsNeitherDueNorPassed) {
  addLeased("Alpha", 25001);
  sim::Fault f;
  f.method = "POST";
  f.pathPrefix = "/api/agent/runtime/";
  f.status = 200;
  f.body = R"({"success":true,"lease":{"lease_id":"lease-far","generation":1,"expires_at":"9999-12-31T23:59:59Z","control_token":"tok"}})";
  world.sim.state->addFault(f);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto s = m->findSession("Alpha");
  ASSERT_EQ(s->leaseIdentity().id, "lease-far");
  for (auto now : {SysClock::now(), SysClock::now() + 24h * 365 * 200}) {
    setClock(now);
    m->renewRuntimeLeases();
    EXPECT_FALSE(s->leaseExpired(now));
  }
  EXPECT_EQ(renewals("lease-far"), 0);
  EXPECT_EQ(m->findSession("Alpha"), s);
}

TEST_F(LeaseTest, ExpiredLeaseStopsItsSessionAndOthersKeepRunning) {
  std::vector<std::string> log;
  std::mutex logMu;
  setLogHook([&](std::string_view l) {
    std::lock_guard lock(logMu);
    log.emplace_back(l);
  });
  addLeased("Alpha", 25001);
  addLeased("Beta", 25002);
  auto m = manager();
  ASSERT_TRUE(m->start({}, true, ""));
  auto alpha = m->findSession("Alpha");
  auto beta = m->findSession("Beta");
  auto alphaLease = alpha->leaseIdentity();
  const auto expiry = wireExpiry(alphaLease.id);
  ASSERT_TRUE(world.sim.state->expireLease(alphaLease.id));

  // Due but not yet expired: the failure is logged and the session keeps running.
  setClock(expiry - 10s);
  m->renewRuntimeLeases();
  EXPECT_EQ(m->findSession("Alpha"), alpha);

  // Past the expiry: stopped, with a last release attempt. Beta renews fine and stays.
  setClock(expiry + 1s);
  m->renewRuntimeLeases();
  setLogHook(nullptr);
  EXPECT_EQ(m->findSession("Alpha"), nullptr);
  EXPECT_EQ(m->findSession("Beta"), beta);
  auto lines = alpha->logs->snapshot(2);
  EXPECT_EQ(lines[0], "[runtime] lease expired; stopping tunnel");
  EXPECT_EQ(lines[1], "[Alpha] stopped");
  EXPECT_EQ(releases(alphaLease.id), 1);
  EXPECT_EQ(alpha->leaseIdentity().id, "");
  for (const auto& r : world.runners.of("Alpha")) EXPECT_EQ(r->state(), kRunnerStopped);
  std::lock_guard lock(logMu);
  int failures = 0;
  for (const auto& l : log) failures += l.starts_with("runtime lease renewal failed for Alpha: lease expired");
  EXPECT_EQ(failures, 2);
}

TEST_F(LeaseTest, StopReleasesButNothingIsReleasedAfterDetachAll) {
  addLeased("Alpha", 25001);
  addLeased("Beta", 25002);
  world.addTunnel("Plain", 25003);
  auto m = manager();
  ASSERT_TRUE(m->start({}, true, ""));
  auto alpha = m->findSession("Alpha")->leaseIdentity();
  auto plain = m->findSession("Plain");
  EXPECT_EQ(plain->leaseIdentity().id, "");

  m->stop({"Alpha"}, false);
  EXPECT_EQ(releases(alpha.id), 1);
  bool clientStop = false;
  for (const auto& l : world.sim.state->leases()) clientStop |= l.leaseId == alpha.id && l.releaseReason == "client_stop";
  EXPECT_TRUE(clientStop);

  // A session without a lease makes no call.
  world.sim.state->clearRequests();
  plain->releaseLease();
  EXPECT_EQ(releases(), 0);

  // Hand-over: every lease detached, so stopping everything gives none back.
  m->detachAllLeases();
  m->stopAll();
  EXPECT_EQ(releases(), 0);
  EXPECT_TRUE(m->sessions().empty());
}

TEST_F(LeaseTest, TheLoopRenewsEveryPassUntilStopUpdate) {
  addLeased("Alpha", 25001);
  auto o = world.options();
  o.lease.passInterval = 10ms;
  o.lease.renewWindow = 24h;  // always due
  Manager m("1.2.3", o);
  ASSERT_TRUE(m.start({"Alpha"}, false, ""));
  auto lease = m.findSession("Alpha")->leaseIdentity();
  std::jthread loop([&] { leaseLoop(m); });
  ASSERT_TRUE(vdft::testing::eventually([&] { return renewals(lease.id) >= 3; }, 10s));
  m.stopUpdate().fire();
  loop.join();
  const int after = renewals(lease.id);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(renewals(lease.id), after);
}

// The lease the service currently honours for a tunnel (live, newest generation).
std::optional<sim::Lease> liveLease(test::DaemonWorld& world, const std::string& tunnelID) {
  std::optional<sim::Lease> best;
  for (const auto& l : world.sim.state->leases()) {
    if (l.tunnelId != tunnelID || l.released || l.expires <= SysClock::now()) continue;
    if (!best || l.generation > best->generation) best = l;
  }
  return best;
}

TEST_F(LeaseTest, AFailedReplacementLeavesTheKeptSessionUnderTheLiveLease) {
  // Both ways a running session gets replaced; the service supersedes the running lease
  // when the replacement acquires its own.
  enum class Path { reload, otherLocalHost };
  for (Path path : {Path::reload, Path::otherLocalHost}) {
    SCOPED_TRACE(path == Path::reload ? "configuration reload" : "start on another local host");
    world.runners.setStartHook(nullptr);
    std::string id = addLeased(path == Path::reload ? "Alpha" : "Beta", 25001);
    auto m = manager();
    auto first = m->start({id.substr(0, 8)}, false, "");
    ASSERT_TRUE(first) << first.error().message();
    auto kept = m->findSession(id.substr(0, 8));
    const auto before = kept->leaseIdentity();
    ASSERT_FALSE(before.id.empty());
    auto keptRunner = world.runners.all().back();

    world.runners.setStartHook([](const RunnerParams&) { return Status(fail("relay refused the hello")); });
    if (path == Path::reload) {
      world.sim.state->updateTunnel(id, [](api::Tunnel& t) { t.LocalPort = 25011; });
      m->reloadTunnelConfig(kept->id, id, world.sim.state->tunnel(id)->record.ConfigEpoch);
    } else {
      EXPECT_FALSE(m->start({id.substr(0, 8)}, false, "127.0.0.3"));
    }
    world.runners.setStartHook(nullptr);

    // The kept session runs on, under the lease the service honours now.
    ASSERT_EQ(m->findSession(id.substr(0, 8)), kept);
    auto live = liveLease(world, id);
    ASSERT_TRUE(live);
    EXPECT_NE(live->leaseId, before.id);
    EXPECT_EQ(kept->leaseIdentity().id, live->leaseId);
    EXPECT_EQ(kept->leaseIdentity().generation, live->generation);
    auto lines = kept->logs->snapshot(0);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[runtime] replacement did not start; this session now runs under its new lease"),
              lines.end());

    // Its renewals succeed, and nothing renews the superseded lease any more.
    world.sim.state->clearRequests();
    setClock(wireExpiry(live->leaseId) - 10s);
    m->renewRuntimeLeases();
    EXPECT_EQ(renewals(live->leaseId), 1);
    EXPECT_EQ(renewals(before.id), 0);
    EXPECT_FALSE(kept->leaseExpired(clock));
    // A reconnect of its runner renews the same lease and opens with a token the relay accepts.
    auto up = keptRunner->params.resolve(keptRunner->params.spec.config);
    EXPECT_TRUE(up.changed);
    EXPECT_TRUE(world.sim.state->authorizeControl(id, up.config.controlToken).has_value());
    EXPECT_EQ(renewals(before.id), 0);
    for (const auto& r : world.sim.state->requests()) EXPECT_EQ(r.status, 200) << r.path;

    // Stopping it gives the live lease back.
    m->stopAll();
    EXPECT_FALSE(liveLease(world, id));
    setClock(SysClock::now());
  }
}

TEST_F(LeaseTest, OneRenewerPerLeaseAlwaysWithTheCurrentGeneration) {
  // Every renewal moves the generation on, so a renewal with an older one is refused.
  world.sim.state->updateSettings([](sim::Settings& s) { s.renewBumpsGeneration = true; });
  std::string id = addLeased("Alpha", 25001);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto s = m->findSession("Alpha");
  auto runner = world.runners.of("Alpha").front();
  const auto leaseID = s->leaseIdentity().id;

  // Renewal passes and reconnects take turns.
  for (int round = 0; round < 3; ++round) {
    setClock(wireExpiry(leaseID) - 10s);
    m->renewRuntimeLeases();
    (void)runner->params.resolve(runner->params.spec.config);
  }
  EXPECT_EQ(renewals(leaseID), 6);
  for (const auto& r : world.sim.state->requests()) {
    if (r.path.ends_with("/renew")) {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_EQ(s->leaseIdentity().generation, liveLease(world, id)->generation);

  // A reconnect while the pass's renewal is under way waits for it and sends none of its own.
  world.sim.state->clearRequests();
  sim::Fault hold;
  hold.method = "POST";
  hold.pathPrefix = "/api/agent/runtime/leases/" + leaseID + "/renew";
  hold.kind = sim::FaultKind::Hold;
  hold.delay = 20s;
  hold.times = 1;
  world.sim.state->addFault(hold);
  setClock(wireExpiry(leaseID) - 10s);
  std::jthread pass([&] { m->renewRuntimeLeases(); });
  ASSERT_TRUE(vdft::testing::eventually([&] { return world.sim.state->heldRequests() == 1; }, 10s));
  std::optional<EndpointUpdate> reconnect;
  std::jthread resolver([&] { reconnect = runner->params.resolve(runner->params.spec.config); });
  ASSERT_TRUE(vdft::testing::eventually([&] { return s->lease->waiting() == 1; }, 10s));
  world.sim.state->releaseHeld();
  pass.join();
  resolver.join();
  EXPECT_EQ(renewals(leaseID), 1);
  ASSERT_TRUE(reconnect);
  EXPECT_TRUE(world.sim.state->authorizeControl(id, reconnect->config.controlToken).has_value());
  EXPECT_EQ(s->leaseIdentity().generation, liveLease(world, id)->generation);
}

api::RemoteCommand withPayload(const char* json) {
  api::RemoteCommand c;
  c.ID = "cmd-1";
  c.Payload = json == nullptr ? Json() : Json::parse(json);
  return c;
}

TEST(ExpectedLeases, DecodesTheThreeKeys) {
  using Map = std::map<std::string, std::int64_t>;
  struct Case {
    const char* payload;
    bool check;
    Map leases;
    std::string err;  // "" = no error; else a substring of the error
  };
  const std::vector<Case> cases = {
      {nullptr, false, {}, ""},
      {R"({})", false, {}, ""},
      {R"({"reason":"dashboard"})", false, {}, ""},
      {R"({"expected_lease_id":"l1","expected_lease_generation":3})", true, {{"l1", 3}}, ""},
      {R"({"expected_leases":[{"id":"l1","generation":2},{"id":"l2","generation":5}]})", true, {{"l1", 2}, {"l2", 5}},
       ""},
      {R"({"expected_lease_id":"l1","expected_lease_generation":1,"expected_leases":[{"id":"l2","generation":4}]})",
       true,
       {{"l1", 1}, {"l2", 4}},
       ""},
      {R"({"expected_leases":[]})", true, {}, ""},
      {R"({"expected_lease_id":"l1"})", true, {}, "expected lease id and generation are required"},
      {R"({"expected_lease_generation":2})", true, {}, "expected lease id and generation are required"},
      {R"({"expected_lease_id":"l1","expected_lease_generation":0})", true, {},
       "expected lease id and generation are required"},
      {R"({"expected_leases":[{"id":"l1","generation":0}]})", true, {}, "expected lease list contains an invalid entry"},
      {R"({"expected_leases":[{"generation":3}]})", true, {}, "expected lease list contains an invalid entry"},
      {R"({"expected_leases":[null]})", true, {}, "expected lease list contains an invalid entry"},
      {R"({"expected_lease_id":7,"expected_lease_generation":1})", true, {}, "expected_lease_id"},
      {R"({"expected_lease_id":"l1","expected_lease_generation":"2"})", true, {}, "expected_lease_generation"},
      {R"({"expected_lease_id":"l1","expected_lease_generation":1.5})", true, {}, "expected_lease_generation"},
      {R"({"expected_leases":{"id":"l1"}})", true, {}, "expected_leases"},
      {R"({"expected_leases":["l1"]})", true, {}, "expected lease"},
  };
  for (const auto& c : cases) {
    auto cmd = withPayload(c.payload);
    auto got = expectedLeases(&cmd);
    SCOPED_TRACE(c.payload ? c.payload : "null");
    EXPECT_EQ(got.check, c.check);
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << got.err->message();
      EXPECT_EQ(got.leases, c.leases);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err->message().find(c.err), std::string::npos) << got.err->message();
    }
  }
  EXPECT_FALSE(expectedLeases(nullptr).check);
}

}  // namespace
}  // namespace vdft::daemon
