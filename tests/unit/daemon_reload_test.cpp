// What heartbeat answers do to the session table: disabled or removed tunnels stop,
// changed configuration epochs rebuild a session once, and a rebuilt session carries on
// the old one's identity, counters and history (or the old one keeps running).
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "api/client.hpp"
#include "daemon/manager.hpp"
#include "support/daemon_fakes.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonWorld;
using vdft::testing::eventually;

using Epochs = std::map<std::string, std::int64_t>;
using Statuses = std::map<std::string, std::string>;

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }
  std::unique_ptr<Manager> manager() { return std::make_unique<Manager>("1.2.3", world.options()); }
  std::string add(const std::string& name, int port, bool leased = false) {
    return world.addTunnel(name, port, [&](api::Tunnel& t) {
      if (leased) t.ControlMode = "lease_v1";
    });
  }
  std::int64_t epochOf(const std::string& id) { return world.sim.state->tunnel(id)->record.ConfigEpoch; }
  int tunnelFetches(const std::string& id) { return world.sim.count("primary", "GET", "/api/agent/tunnel/" + id); }

  DaemonWorld world;
};

TEST_F(ReloadTest, StatusesAndMissingTunnelsDecideWhichSessionsStop) {
  std::string a = add("Alpha", 25001), b = add("Beta", 25002), c = add("Gamma", 25003), d = add("Delta", 25004);
  auto m = manager();
  ASSERT_TRUE(m->start({}, true, ""));
  auto gamma = m->findSession("Gamma");
  auto delta = m->findSession("Delta");
  // Delta's runners all failed: an inactive session is kept even when missing from a
  // complete list.
  for (const auto& r : world.runners.of("Delta")) r->setState(kRunnerFailed);

  // Incomplete epochs: nothing missing is stopped; "starting" and "active" keep.
  m->onTunnelEpochs({{a, epochOf(a)}, {b, epochOf(b)}}, {{a, "starting"}, {b, "active"}}, false);
  m->waitBackgroundTasks();
  EXPECT_EQ(m->sessions().size(), 4u);

  // Complete epochs without Gamma; Beta disabled; Alpha with an unknown status text.
  m->onTunnelEpochs({{a, epochOf(a)}, {b, epochOf(b)}}, {{a, "paused"}, {b, "disabled"}}, true);
  m->waitBackgroundTasks();
  std::vector<std::string> left;
  for (const auto& s : m->sessions()) left.push_back(s->name);
  EXPECT_EQ(left, std::vector<std::string>{"Delta"});
  EXPECT_EQ(gamma->logs->snapshot(2).front(), "[sync] tunnel was disabled or removed in the dashboard; stopping");
  for (const auto& r : world.runners.of("Gamma")) EXPECT_EQ(r->state(), kRunnerStopped);
  (void)c;
  (void)d;
  (void)delta;
}

TEST_F(ReloadTest, SameNewEpochTwiceReloadsOnceAndEpochZeroNever) {
  std::string a = add("Alpha", 25001);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  const std::int64_t epoch = epochOf(a);
  auto old = m->findSession("Alpha");
  EXPECT_EQ(old->configEpoch, epoch);

  // Epoch 0 (unknown) and the running epoch reload nothing.
  m->onTunnelEpochs({{a, 0}}, {}, true);
  m->onTunnelEpochs({{a, epoch}}, {}, true);
  m->waitBackgroundTasks();
  EXPECT_EQ(tunnelFetches(a), 0);
  EXPECT_EQ(m->findSession("Alpha"), old);

  // The replacement's start waits at a gate while a second heartbeat reports the same epoch.
  world.sim.state->updateTunnel(a, [](api::Tunnel& t) { t.Name = "Alpha"; });
  test::Gate gate;
  world.runners.setStartHook([&](const RunnerParams&) {
    gate.arriveAndWait();
    return Status{};
  });
  m->onTunnelEpochs({{a, epoch + 1}}, {}, true);
  ASSERT_TRUE(gate.waitArrived());
  m->onTunnelEpochs({{a, epoch + 1}}, {}, true);
  gate.open();
  m->waitBackgroundTasks();
  EXPECT_EQ(tunnelFetches(a), 1);
  EXPECT_EQ(world.runners.of("Alpha").size(), 2u);  // the original and one replacement
  auto now = m->findSession("Alpha");
  ASSERT_NE(now, old);
  EXPECT_EQ(now->configEpoch, epoch + 1);
  world.runners.setStartHook(nullptr);

  // Once done, the same epoch again is the running one: no further reload.
  m->onTunnelEpochs({{a, epoch + 1}}, {}, true);
  m->waitBackgroundTasks();
  EXPECT_EQ(tunnelFetches(a), 1);
}

TEST_F(ReloadTest, ReplacementKeepsIdentityCountersAndHistory) {
  std::string a = add("Alpha", 25001, /*leased=*/true);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto old = m->findSession("Alpha");
  auto oldLease = old->leaseIdentity();
  ASSERT_FALSE(oldLease.id.empty());
  auto oldRunner = world.runners.of("Alpha").front();
  oldRunner->addTraffic(1000, 2000, 3);
  oldRunner->log("first line");
  oldRunner->log("second line");
  const std::int64_t epoch = epochOf(a);

  world.sim.state->updateTunnel(a, [](api::Tunnel& t) { t.LocalPort = 25011; });
  m->reloadTunnelConfig(old->id, a, epoch + 1);

  auto now = m->findSession("Alpha");
  ASSERT_NE(now, old);
  EXPECT_EQ(now->id, old->id);
  EXPECT_EQ(now->startedAt, old->startedAt);
  EXPECT_EQ(now->localPort, 25011);
  EXPECT_EQ(now->reconnects(), 3);
  EXPECT_EQ(now->bytes(), (std::pair<std::int64_t, std::int64_t>{1000, 2000}));
  auto lines = now->logs->snapshot(0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[Alpha TCP] first line");
  EXPECT_EQ(lines[1], "[Alpha TCP] second line");
  EXPECT_EQ(lines[2], fmt::format("[sync] applying dashboard configuration (epoch {} -> {})", epoch, epoch + 1));
  EXPECT_EQ(lines[3], "[sync] dashboard configuration applied");

  // A new lease was taken; the old session was detached from its lease, not releasing it.
  auto newLease = now->leaseIdentity();
  EXPECT_FALSE(newLease.id.empty());
  EXPECT_NE(newLease.id, oldLease.id);
  EXPECT_EQ(old->leaseIdentity().id, "");
  EXPECT_EQ(world.sim.count("primary", "POST", "/api/agent/runtime/leases/" + oldLease.id + "/release"), 0);
  EXPECT_EQ(oldRunner->state(), kRunnerStopped);
  EXPECT_EQ(world.runners.of("Alpha").back()->params.spec.config.controlToken, [&] {
    for (const auto& l : world.sim.state->leases()) {
      if (l.leaseId == newLease.id) return l.controlToken;
    }
    return std::string("?");
  }());
}

TEST_F(ReloadTest, FailuresKeepTheRunningSession) {
  std::string a = add("Alpha", 25001, /*leased=*/true);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto old = m->findSession("Alpha");
  auto oldLease = old->leaseIdentity();
  const std::int64_t epoch = epochOf(a);

  // The replacement does not start.
  world.sim.state->updateTunnel(a, [](api::Tunnel& t) { t.LocalPort = 25011; });
  world.runners.setStartHook([](const RunnerParams&) { return Status(fail("relay refused the hello")); });
  m->reloadTunnelConfig(old->id, a, epoch + 1);
  EXPECT_EQ(m->findSession("Alpha"), old);
  EXPECT_EQ(old->logs->snapshot(1).back(), "[sync] config refresh failed; keeping current session: relay refused the hello");
  EXPECT_TRUE(old->active());
  // It goes on under the replacement's lease, which superseded its own (the lease test
  // covers that in full); the replacement gave nothing back.
  auto keptLease = old->leaseIdentity();
  EXPECT_NE(keptLease.id, oldLease.id);
  EXPECT_EQ(world.sim.count("primary", "POST", "/api/agent/runtime/leases/" + keptLease.id + "/release"), 0);
  world.runners.setStartHook(nullptr);

  // The tunnel cannot be fetched.
  sim::Fault f;
  f.method = "GET";
  f.pathPrefix = "/api/agent/tunnel/" + a;
  f.status = 404;
  f.body = R"({"error":"tunnel not found"})";
  f.times = 1;
  world.sim.state->addFault(f);
  m->reloadTunnelConfig(old->id, a, epoch + 2);
  EXPECT_EQ(m->findSession("Alpha"), old);
  EXPECT_EQ(old->logs->snapshot(1).back(),
            fmt::format("[sync] config epoch {} detected, but refresh failed: tunnel not found", epoch + 2));

  // The lease cannot be refreshed.
  f.method = "POST";
  f.pathPrefix = "/api/agent/runtime/tunnels/" + a + "/lease";
  f.status = 409;
  f.body = R"({"error":"lease held elsewhere"})";
  world.sim.state->addFault(f);
  m->reloadTunnelConfig(old->id, a, epoch + 2);
  EXPECT_EQ(m->findSession("Alpha"), old);
  EXPECT_EQ(old->logs->snapshot(1).back(),
            "[sync] runtime lease refresh failed; keeping current session: lease held elsewhere");

  // Disabled meanwhile: stopped instead of rebuilt.
  world.sim.state->updateTunnel(a, [](api::Tunnel& t) { t.Status = "disabled"; });
  m->reloadTunnelConfig(old->id, a, epoch + 3);
  EXPECT_EQ(m->findSession("Alpha"), nullptr);
  auto lines = old->logs->snapshot(2);
  EXPECT_EQ(lines[0], "[sync] tunnel is no longer enabled; stopping");
  EXPECT_EQ(lines[1], "[Alpha] stopped");
}

TEST_F(ReloadTest, ASessionStoppedDuringTheReloadIsNotBroughtBack) {
  std::string a = add("Alpha", 25001);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto old = m->findSession("Alpha");
  world.sim.state->updateTunnel(a, [](api::Tunnel& t) { t.LocalPort = 25011; });
  test::Gate gate;
  world.runners.setStartHook([&](const RunnerParams&) {
    gate.arriveAndWait();
    return Status{};
  });
  std::jthread reload([&] { m->reloadTunnelConfig(old->id, a, epochOf(a)); });
  ASSERT_TRUE(gate.waitArrived());
  m->stop({"Alpha"}, false);
  gate.open();
  reload.join();
  EXPECT_EQ(m->findSession("Alpha"), nullptr);
  for (const auto& r : world.runners.of("Alpha")) EXPECT_EQ(r->state(), kRunnerStopped);
}

}  // namespace
}  // namespace vdft::daemon
