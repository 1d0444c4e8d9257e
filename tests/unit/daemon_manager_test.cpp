// The session manager against the simulated service, with runners that need no relay node.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/client.hpp"
#include "base/strings.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "daemon/manager.hpp"
#include "support/daemon_fakes.hpp"
#include "support/dns_fixture.hpp"
#include "platform/resolver.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/net.hpp"

namespace vdft::daemon {
namespace {

using test::DaemonWorld;
using test::FakeRunner;

// Keeps the order of the sessions, so comparing the result also checks the order in which they are
// reported.
std::vector<std::string> labels(const std::vector<ipc::SessionInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.label);
  return out;
}

// A loopback TCP listener that accepts nothing itself (the kernel completes handshakes).
using Listener = test::IdleListener;

// The world is a member and managers are locals of the tests, so a manager is gone before the
// world whose service and runners it uses. Tunnels are added to the simulated service, and a
// manager finds them when start() is called.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }
  std::unique_ptr<Manager> manager() { return std::make_unique<Manager>("1.2.3", world.options()); }

  DaemonWorld world;
};

TEST_F(ManagerTest, SelectsByIdPrefixNameAndAllOnceEachAndNeverDisabled) {
  std::string a = world.addTunnel("Alpha", 25001);
  std::string b = world.addTunnel("Beta", 25002);
  world.addTunnel("Gamma", 25003, [](api::Tunnel& t) { t.Status = "disabled"; });

  {
    // Each block builds a new manager, so the sessions of the block before do not turn a start
    // into a repeat.
    auto m = manager();
    // An upper-cased id prefix, the same prefix again, and a name in another case.
    auto r = m->start({toLower(a.substr(0, 10)), a.substr(0, 10), "bETA"}, false, "");
    ASSERT_TRUE(r) << r.error().message();
    // Three selectors name two tunnels: the first two both resolve to Alpha, so one session and
    // one runner are made for it.
    EXPECT_EQ(labels(r->started), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_TRUE(r->errors.empty());
    EXPECT_EQ(world.runners.all().size(), 2u);
    // A session id is the first eight characters of its tunnel id.
    EXPECT_EQ(r->started[0].id, a.substr(0, 8));
    EXPECT_EQ(r->started[0].state, "live");
    EXPECT_EQ(r->started[0].protocol, "tcp");
    EXPECT_EQ(r->started[0].localPort, 25001);
  }
  {
    auto m = manager();
    auto r = m->start({}, true, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(labels(r->started), (std::vector<std::string>{"Alpha", "Beta"}));  // Gamma is disabled
  }
  {
    auto m = manager();
    auto r = m->start({"Gamma"}, false, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no matching enabled tunnels");
    // A blank selector matches nothing. If it counted as an empty prefix it would match every
    // tunnel.
    auto none = m->start({"nothing-like-it", "  "}, false, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no matching enabled tunnels");
  }
  (void)b;
}

TEST_F(ManagerTest, ErrorsBeforeAnyTunnel) {
  world.addTunnel("Alpha");
  auto m = manager();
  auto badHost = m->start({"Alpha"}, false, "8.8.8.8");
  ASSERT_FALSE(badHost);
  EXPECT_NE(badHost.error().message().find("8.8.8.8"), std::string::npos) << badHost.error().message();

  // Signed out: the reload fails with the login hint and nothing starts.
  ::unlink(config::CredentialsPath().c_str());
  auto r = m->start({"Alpha"}, false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not logged in - run 'vdft login' first");
  EXPECT_TRUE(world.runners.all().empty());
}

// A port out of range in the service's record is a start error that names it; nothing is
// dialled (no runner is made) and a lease acquired for the start goes back.
TEST_F(ManagerTest, PortsOutOfRangeFailTheStartWithTheirName) {
  world.addTunnel("Wide", 25004, [](api::Tunnel& t) {
    t.LocalPort = 65616;
    t.ControlMode = "lease_v1";
  });
  world.addTunnel("Extra", 25005, [](api::Tunnel& t) {
    api::ExtraPort e;
    e.ID = "ex1";
    e.Port = 25006;
    e.RemotePort = -1;
    t.ExtraPorts.push_back(e);
  });
  auto m = manager();
  auto r = m->start({"Wide", "Extra"}, false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to start: Wide: local_port 65616 is out of range (0-65535); "
            "Extra: extra port \"ex1\": remote_port -1 is out of range (0-65535)");
  EXPECT_TRUE(world.runners.all().empty());
  EXPECT_EQ(m->findSession("Wide"), nullptr);
  ASSERT_EQ(world.sim.state->leases().size(), 1u);
  EXPECT_TRUE(world.sim.state->leases()[0].released);
}

TEST_F(ManagerTest, SameLocalHostReturnsTheRunningSession) {
  world.addTunnel("Alpha");
  auto m = manager();
  auto first = m->start({"Alpha"}, false, "");
  ASSERT_TRUE(first);
  auto again = m->start({"alpha"}, false, "127.0.0.1");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->started.size(), 1u);
  EXPECT_EQ(again->started[0].id, first->started[0].id);
  EXPECT_EQ(again->started[0].startedAt, first->started[0].startedAt);
  EXPECT_EQ(world.runners.all().size(), 1u);
  EXPECT_EQ(world.runners.all()[0]->stops.load(), 0);
}

TEST_F(ManagerTest, AnotherLocalHostReplacesOnlyAfterTheNewSessionRuns) {
  std::string id = world.addTunnel("Leased", 25010, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  auto m = manager();
  auto first = m->start({"Leased"}, false, "");
  ASSERT_TRUE(first) << first.error().message();
  auto oldRunner = world.runners.all().at(0);
  auto oldLease = m->findSession("Leased")->leaseIdentity();
  ASSERT_FALSE(oldLease.id.empty());
  // The lease's control token reached the runner's configuration.
  EXPECT_EQ(oldRunner->params.spec.config.controlToken.rfind("lct_", 0), 0u);

  // The replacement fails: the old session keeps running, under the lease its replacement
  // acquired (that acquisition superseded the old one).
  world.runners.setStartHook([](const RunnerParams& p) -> Status {
    if (p.spec.config.dialer && p.spec.config.dialer->preferred() == "127.0.0.3") return fail("dial node: refused");
    return {};
  });
  auto failed = m->start({"Leased"}, false, "127.0.0.3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to start: Leased: dial node: refused");
  auto still = m->findSession("Leased");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->info(false).preferredLocalHost, "127.0.0.1");
  EXPECT_EQ(oldRunner->stops.load(), 0);
  auto kept = still->leaseIdentity();
  EXPECT_NE(kept.id, oldLease.id);
  for (const auto& l : world.sim.state->leases()) {
    if (l.leaseId == kept.id) {
      EXPECT_FALSE(l.released);
    }
  }

  // A working replacement takes over; the old session is stopped afterwards.
  auto replaced = m->start({"Leased"}, false, "127.0.0.4");
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_EQ(replaced->started.size(), 1u);
  EXPECT_EQ(replaced->started[0].preferredLocalHost, "127.0.0.4");
  EXPECT_EQ(oldRunner->stops.load(), 1);
  EXPECT_EQ(m->list().size(), 1u);
  auto newLease = m->findSession("Leased")->leaseIdentity();
  EXPECT_FALSE(newLease.id.empty());
  EXPECT_NE(newLease.id, kept.id);
  // The old session was detached before its stop: no release call for its lease.
  for (const auto& l : world.sim.state->leases()) {
    if (l.leaseId == kept.id) {
      EXPECT_NE(l.releaseReason, "client_stop");
    }
  }
  (void)id;
}

TEST_F(ManagerTest, StopDuringStartCancelsIt) {
  std::string id = world.addTunnel("Slow");
  auto m = manager();
  test::Gate gate;
  // The gate holds the runner's start on the async thread, which leaves the tunnel half started
  // while this thread acts. The hook then reports success, so the failure asserted below comes
  // from the stop and not from the runner.
  world.runners.setStartHook([&](const RunnerParams&) -> Status {
    gate.arriveAndWait();
    return {};
  });
  auto pending = std::async(std::launch::async, [&] { return m->start({"Slow"}, false, ""); });
  ASSERT_TRUE(gate.waitArrived());

  // A second start of the same tunnel meanwhile is refused.
  auto second = m->start({"Slow"}, false, "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to start: Slow: already starting");

  // A pending start is found by id prefix too and reported by its eight-character id.
  auto stopped = m->stop({id.substr(0, 6)}, false);
  EXPECT_EQ(stopped, (std::vector<std::string>{id.substr(0, 8)}));
  gate.open();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to start: Slow: stopped while starting");
  EXPECT_TRUE(m->list().empty());
  // The runner did start once the gate opened, so the cancelled start has to stop it again or it
  // would run without a session.
  EXPECT_EQ(world.runners.all().at(0)->state(), kRunnerStopped);
}

// The daemon's shutdown does not wait for a start whose node the name server never names:
// the start gives up its lookup and returns.
TEST_F(ManagerTest, ShutdownAbandonsAStartWaitingOnTheNameServer) {
  testing::FakeNameServer dns;
  dns.silence("black.test");
  auto lookup = tunnel::lookupThrough(dns.resolver());
  world.addTunnel("Named", 25565, [](api::Tunnel& t) { t.ControlHost = "black.test"; });
  RunnerTiming patient;
  patient.worker.connectTimeout = std::chrono::seconds(60);  // only the shutdown ends it within the net below
  auto opts = world.options();
  opts.runners = [real = tunnelRunnerFactory(nullptr, patient), lookup](RunnerParams p) {
    p.spec.config.controlLookup = lookup;
    return real(std::move(p));
  };
  Manager m("1.2.3", opts);
  auto pending = std::async(std::launch::async, [&] { return m.start({"Named"}, false, ""); });
  ASSERT_TRUE(dns.waitAsked("black.test", std::chrono::seconds(10)));
  m.stopUpdate().fire();  // what the daemon's shutdown does first
  m.stopAll();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Named: stopped while starting"), std::string::npos) << r.error().message();
  EXPECT_TRUE(m.list().empty());
}

// A session's early lookup of its named local host is a warm-up: making the session does not
// wait for it (here: a name server that never answers, with a minute for the lookup), and the
// session's stop ends it.
TEST_F(ManagerTest, MakingASessionDoesNotWaitForItsLocalHostLookup) {
  testing::FakeNameServer dns;
  dns.silence("slow-box.test");
  auto names = dns.resolver();
  struct Ended {
    Signal fired;
    std::string message;
  };
  auto ended = std::make_shared<Ended>();
  // The resolver is the test's; its destruction at the end ends a lookup left running.
  tunnel::LookupFn patient = [raw = names.get(), ended](const std::string& host, std::chrono::steady_clock::time_point,
                                                         Signal* cancel) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    auto r = co_await platform::lookupAsync(*raw, host, std::chrono::steady_clock::now() + std::chrono::seconds(60), cancel);
    ended->message = r ? "found" : r.error().message();
    ended->fired.fire();
    co_return r;
  };
  api::Tunnel t;
  t.ID = "5a1e7c0d-warm-up";
  t.Name = "Warm";
  t.Protocol = "tcp";
  t.LocalPort = 25565;
  t.LocalHost = "slow-box.test";
  auto made = std::async(std::launch::async, [&] {
    return newSession(SessionParams{.policy = reconnectPolicyFor({}),
                                    .resolver = {},
                                    .host = "",
                                    .tunnel = t,
                                    .runners = world.runners.factory(),
                                    .localLookup = patient});
  });
  ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready);  // a safety net: the lookup has a minute
  auto s = made.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dialer->preferred(), "slow-box.test");
  ASSERT_TRUE(dns.waitAsked("slow-box.test", std::chrono::seconds(10)));  // the warm-up runs meanwhile
  EXPECT_FALSE(ended->fired.fired());
  s->stop();
  ASSERT_TRUE(ended->fired.waitFor(std::chrono::seconds(20)));  // a safety net: the lookup has a minute
  EXPECT_EQ(ended->message, "lookup slow-box.test: operation was canceled");
}

// The runner factory of the tests below: real runners for the node the name server never
// names, fake ones for every other.
RunnerFactory silentNodeOr(RunnerFactory fake, tunnel::LookupFn lookup) {
  RunnerTiming patient;
  patient.worker.connectTimeout = std::chrono::seconds(60);  // only a stop ends it within the nets below
  return [fake = std::move(fake), real = tunnelRunnerFactory(nullptr, patient), lookup](RunnerParams p) {
    if (p.spec.config.controlHost != "black.test") return fake(std::move(p));
    p.spec.config.controlLookup = lookup;
    return real(std::move(p));
  };
}

// `vdft stop` of a tunnel whose start waits on the name server ends that start at once.
TEST_F(ManagerTest, AStopEndsAStartWaitingOnTheNameServer) {
  testing::FakeNameServer dns;
  dns.silence("black.test");
  std::string id = world.addTunnel("Named", 25565, [](api::Tunnel& t) { t.ControlHost = "black.test"; });
  auto opts = world.options();
  opts.runners = silentNodeOr(opts.runners, tunnel::lookupThrough(dns.resolver()));
  Manager m("1.2.3", opts);
  auto pending = std::async(std::launch::async, [&] { return m.start({"Named"}, false, ""); });
  ASSERT_TRUE(dns.waitAsked("black.test", std::chrono::seconds(10)));
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // A start under way is matched by its id (it has no session yet).
  EXPECT_EQ(m.stop({id.substr(0, 8)}, false), (std::vector<std::string>{id.substr(0, 8)}));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to start: Named: stopped while starting");
  EXPECT_TRUE(m.list().empty());
}

// A configuration reload whose replacement waits on the name server: stopping the session
// ends the replacement's start too, and the stopped session is not told a current session
// is kept.
TEST_F(ManagerTest, AStopEndsAReloadWaitingOnTheNameServer) {
  testing::FakeNameServer dns;
  dns.silence("black.test");
  std::string id = world.addTunnel("Moving");
  auto opts = world.options();
  opts.runners = silentNodeOr(opts.runners, tunnel::lookupThrough(dns.resolver()));
  Manager m("1.2.3", opts);
  ASSERT_TRUE(m.start({"Moving"}, false, ""));
  auto old = m.findSession("Moving");
  ASSERT_TRUE(old);
  ASSERT_TRUE(world.sim.state->updateTunnel(id, [](api::Tunnel& t) { t.ControlHost = "black.test"; }));
  auto reload = std::async(std::launch::async, [&] {
    m.reloadTunnelConfig(old->id, id, world.sim.state->tunnel(id)->record.ConfigEpoch);
  });
  ASSERT_TRUE(dns.waitAsked("black.test", std::chrono::seconds(10)));
  EXPECT_EQ(reload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(m.stop({"Moving"}, false).size(), 1u);
  ASSERT_EQ(reload.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(m.list().empty());
  for (const auto& line : old->logs->snapshot(0)) EXPECT_EQ(line.find("config refresh failed"), std::string::npos) << line;
}

TEST_F(ManagerTest, RunningElsewhereIsRefusedRunningHereIsStarted) {
  std::string id = world.addTunnel("Shared");
  // Another device of the same account holds the tunnel.
  auto [tok, refresh] = world.sim.state->login(world.sim.userId, "dev-other", "other-pc");
  auto other = api::Client::New(world.sim.primaryUrl(), "", tok, world.sim.options());
  // The device id is what makes this lease foreign, as the login is for the same user.
  other->SetDeviceID("dev-other");
  ASSERT_TRUE(other->AcquireRuntimeLease(id));

  auto m = manager();
  auto r = m->start({"Shared"}, false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to start: Shared: already running on another device; stop it there first");

  // Live on this device instead: started.
  auto self = world.sim.client();
  // A lease of this device's own does not block the start, unlike that of the other device.
  ASSERT_TRUE(self->AcquireRuntimeLease(id));
  auto ok = m->start({"Shared"}, false, "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->started.size(), 1u);
}

TEST_F(ManagerTest, ExtraPortsGetRunnersAndProtocolsAreCombined) {
  world.addTunnel("Multi", 25020, [](api::Tunnel& t) {
    t.Protocol = "both";
    t.ExtraPorts.push_back(api::ExtraPort{"xp1", 25021, "udp", 31021});
  });
  auto m = manager();
  auto r = m->start({"Multi"}, false, "");
  ASSERT_TRUE(r) << r.error().message();
  auto rs = world.runners.all();
  // Protocol "both" gives a TCP and a UDP runner, and the extra port adds a third, after the two
  // main ones.
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]->tag(), "Multi TCP");
  EXPECT_EQ(rs[1]->tag(), "Multi UDP");
  EXPECT_EQ(rs[2]->params.spec.config.extraPortID, "xp1");
  EXPECT_EQ(r->started[0].protocol, "tcp+udp");

  // One failed runner among started ones leaves the session started, with the failure logged.
  world.addTunnel("Partial", 25030, [](api::Tunnel& t) { t.Protocol = "both"; });
  // Fails the UDP half of Partial alone. Its TCP runner still starts, so start() succeeds and the
  // failure is visible in the session's log, under the runner's tag.
  world.runners.setStartHook([](const RunnerParams& p) -> Status {
    if (p.spec.label == "Partial" && p.spec.protocol == "udp") return fail("udp refused");
    return {};
  });
  auto partial = m->start({"Partial"}, false, "");
  ASSERT_TRUE(partial) << partial.error().message();
  auto logs = m->findSession("Partial")->logs->snapshot(0);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[Partial UDP] failed to start: udp refused"), logs.end());
}

TEST_F(ManagerTest, ListStateCountersHealthAndOrder) {
  Listener up;
  int downPort = 0;
  {
    Listener gone;
    downPort = gone.port();
  }
  world.addTunnel("Up", up.port());
  world.addTunnel("Down", downPort);
  world.addTunnel("Voice", 25040, [](api::Tunnel& t) { t.Protocol = "udp"; });
  auto m = manager();
  // Started last, within the same second as the others, and listed last all the same,
  // although it was added first (the sessions' map holds it first).
  ASSERT_TRUE(m->start({"Voice", "Down"}, false, ""));
  ASSERT_TRUE(m->start({"Up"}, false, ""));

  auto infos = m->list();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[2].label, "Up");
  std::map<std::string, std::string> health;
  for (const auto& i : infos) health[i.label] = i.health;
  EXPECT_EQ(health["Up"], "ok");
  EXPECT_EQ(health["Down"], "down");
  EXPECT_EQ(health["Voice"], "");  // UDP is never probed

  auto cfg = config::LoadSettings();
  cfg.HealthCheck = false;
  ASSERT_TRUE(config::SaveSettings(cfg));
  for (const auto& i : m->list()) EXPECT_EQ(i.health, "") << i.label;

  // State and counters come from the runners.
  auto up0 = world.runners.of("Up").at(0);
  up0->addTraffic(100, 50, 2);
  up0->setState(kRunnerReconnecting);
  auto info = m->findSession("up")->info(false);
  EXPECT_EQ(info.state, "reconnecting");
  EXPECT_EQ(info.bytesIn, 100);
  EXPECT_EQ(info.bytesOut, 50);
  EXPECT_EQ(info.reconnects, 2);
  up0->setState(kRunnerFailed);
  EXPECT_EQ(m->findSession("up")->info(false).state, "lost");
  EXPECT_EQ(m->activeTunnelIDs().size(), 2u);

  auto st = m->status();
  EXPECT_EQ(st.sessions, 3);
  EXPECT_EQ(st.version, "1.2.3");
  EXPECT_EQ(st.pid, static_cast<int>(::getpid()));
  EXPECT_FALSE(st.heartbeat);
}

// With a healthy session the same call would return it. Here the runner has failed, so start()
// makes a second runner and stops the first exactly once.
TEST_F(ManagerTest, LostSessionIsReplacedByANewStart) {
  world.addTunnel("Flaky");
  auto m = manager();
  ASSERT_TRUE(m->start({"Flaky"}, false, ""));
  auto first = world.runners.all().at(0);
  first->setState(kRunnerFailed);
  auto r = m->start({"Flaky"}, false, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(world.runners.all().size(), 2u);
  EXPECT_EQ(first->stops.load(), 1);
  EXPECT_EQ(r->started[0].state, "live");
}

TEST_F(ManagerTest, StopReleasesLeasesAndMatchesSelectors) {
  // UpgradeRequired leads to a lease just as the lease_v1 mode does in the other tests.
  std::string id = world.addTunnel("Leased", 25050, [](api::Tunnel& t) { t.UpgradeRequired = true; });
  world.addTunnel("Plain", 25051);
  auto m = manager();
  ASSERT_TRUE(m->start({}, true, ""));
  auto lease = m->findSession("Leased")->leaseIdentity();
  ASSERT_FALSE(lease.id.empty());

  EXPECT_TRUE(m->stop({"nope"}, false).empty());
  EXPECT_TRUE(m->stop({"  LEASED "}, false).empty());  // names compare as received
  EXPECT_EQ(m->stop({"LEASED"}, false), (std::vector<std::string>{id.substr(0, 8)}));
  bool released = false;
  for (const auto& l : world.sim.state->leases()) {
    if (l.leaseId == lease.id) released = l.released && l.releaseReason == "client_stop";
  }
  EXPECT_TRUE(released);
  auto logs = world.runners.of("Leased").at(0);
  EXPECT_EQ(logs->state(), kRunnerStopped);

  // Lease-checked stops: a session without the expected lease is skipped.
  std::map<std::string, std::int64_t> expected{{"lease_x", 1}};
  auto out = m->stopMatchingLeases({}, true, &expected);
  EXPECT_TRUE(out.stopped.empty());
  EXPECT_EQ(out.skipped, 1);
  EXPECT_EQ(m->stopAll().size(), 1u);
  EXPECT_TRUE(m->list().empty());
}

TEST_F(ManagerTest, DetachedLeasesAreNotReleased) {
  world.addTunnel("Leased", 25060, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  auto m = manager();
  ASSERT_TRUE(m->start({"Leased"}, false, ""));
  // Detaching has to come before stopAll(): the sessions then end without giving their leases
  // back, so these stay held in the service.
  m->detachAllLeases();
  m->stopAll();
  for (const auto& l : world.sim.state->leases()) EXPECT_FALSE(l.released) << l.leaseId;
}

TEST_F(ManagerTest, StreamLogsTailFollowAndUnknown) {
  world.addTunnel("Chatty");
  auto m = manager();
  ASSERT_TRUE(m->start({"Chatty"}, false, ""));
  auto runner = world.runners.all().at(0);
  for (int i = 1; i <= 5; ++i) runner->log("line " + std::to_string(i));

  Signal gone;
  std::vector<std::string> got;
  auto send = [&](std::string_view l) -> Status {
    got.emplace_back(l);
    return {};
  };
  // With follow off the call returns after the tail. Of five lines the last two are sent, each
  // with the runner's tag in front.
  ASSERT_TRUE(m->streamLogs("chatty", false, 2, send, gone));
  EXPECT_EQ(got, (std::vector<std::string>{"[Chatty TCP] line 4", "[Chatty TCP] line 5"}));

  auto unknown = m->streamLogs("zzz", false, 0, send, gone);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no such session: zzz");

  // Following: new lines arrive until the client goes away.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> followed;
  auto follow = std::async(std::launch::async, [&] {
    return m->streamLogs("Chatty", true, 1, [&](std::string_view l) -> Status {
      std::lock_guard lock(mu);
      followed.emplace_back(l);
      cv.notify_all();
      return {};
    }, gone);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return followed.size() == 1; }));
  }
  // The subscription starts right after the snapshot; keep adding until a live line shows up.
  for (int i = 0; i < 200; ++i) {
    runner->log("live");
    std::unique_lock lock(mu);
    // At 20 ms a turn the loop gives up after about 4 s. Two entries are enough: the tail line and
    // one live line.
    if (cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return followed.size() >= 2; })) break;
  }
  // Firing the signal stands for a client that has gone; the stream ends with success, not an
  // error.
  gone.fire();
  ASSERT_EQ(follow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(follow.get());
  std::lock_guard lock(mu);
  EXPECT_EQ(followed[0], "[Chatty TCP] line 5");
  EXPECT_EQ(followed[1], "[Chatty TCP] live");
}

TEST_F(ManagerTest, ChangedIdentityStopsEverySession) {
  world.addTunnel("Alpha");
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  ASSERT_TRUE(m->reloadClient());
  EXPECT_EQ(m->list().size(), 1u);  // same login: nothing stops

  auto creds = config::Load();
  ASSERT_TRUE(creds);
  // The workspace is part of the identity, so the change in the saved credentials alone makes the
  // reload stop the running session.
  creds->WorkspaceID = "team-b";
  ASSERT_TRUE(config::Save(*creds));
  ASSERT_TRUE(m->reloadClient());
  EXPECT_TRUE(m->list().empty());
  EXPECT_EQ(world.runners.all().at(0)->state(), kRunnerStopped);
}

TEST_F(ManagerTest, ServiceFailuresMidStartAreReportedAndLoseNothing) {
  world.addTunnel("Alpha");
  world.addTunnel("Leased", 25070, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));

  // The tunnel list is unavailable: the service client's error, nothing touched.
  world.sim.state->addFault(sim::Fault{.method = "GET", .pathPrefix = "/api/agent/tunnels", .status = 503,
                                       .body = R"({"error":"maintenance"})", .times = 3});
  auto r = m->start({"Leased"}, false, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("maintenance"), std::string::npos) << r.error().message();
  world.sim.state->clearFaults();

  // The lease cannot be had: that tunnel fails, the others start, the running one stays.
  world.sim.state->addFault(sim::Fault{.method = "POST", .pathPrefix = "/api/agent/runtime/tunnels/", .status = 409,
                                       .body = R"({"error":"lease held elsewhere"})"});
  world.addTunnel("Beta", 25071);
  // Beta starts under the same fault because it needs no lease. With one tunnel started the call
  // succeeds and lists the other in errors, prefixed by its name; with none started it would
  // return an error, as in the tests above.
  auto partial = m->start({"Leased", "Beta"}, false, "");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(labels(partial->started), (std::vector<std::string>{"Beta"}));
  ASSERT_EQ(partial->errors.size(), 1u);
  EXPECT_EQ(partial->errors[0].rfind("Leased: ", 0), 0u) << partial->errors[0];
  EXPECT_NE(partial->errors[0].find("lease held elsewhere"), std::string::npos) << partial->errors[0];
  EXPECT_EQ(m->list().size(), 2u);

  // The same tunnel can be started once the service recovers (no stale "starting" mark).
  world.sim.state->clearFaults();
  auto again = m->start({"Leased"}, false, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(m->list().size(), 3u);
}

TEST(ManagerHelpers, MatchTunnelsAndStartingKeys) {
  std::vector<api::Tunnel> ts(3);
  ts[0].ID = "abcdef0011";
  ts[0].Name = "One";
  ts[1].ID = "abcdef0022";
  ts[1].Name = "Two";
  ts[2].ID = "ffff000033";
  ts[2].Name = " Spaced";
  auto ids = [](const std::vector<api::Tunnel>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.ID);
    return out;
  };
  // Results follow the selectors, not the list: "two" yields abcdef0022, then the prefix ABCDEF
  // matches the first two tunnels but adds just abcdef0011, as the other is already taken.
  EXPECT_EQ(ids(matchTunnels(ts, {"two", "ABCDEF"})), (std::vector<std::string>{"abcdef0022", "abcdef0011"}));
  EXPECT_EQ(ids(matchTunnels(ts, {" Spaced"})), (std::vector<std::string>{"ffff000033"}));  // name untrimmed
  EXPECT_TRUE(matchTunnels(ts, {"", "  "}).empty());

  EXPECT_TRUE(startingIDMatches("abcdef00", {"ABC"}, false));
  // The key is an eight-character id, so a longer selector has to match the other way round, with
  // the key as its prefix.
  EXPECT_TRUE(startingIDMatches("abcdef00", {"abcdef0011223344"}, false));
  EXPECT_FALSE(startingIDMatches("abcdef00", {"abd", " "}, false));
  EXPECT_TRUE(startingIDMatches("abcdef00", {}, true));
}

}  // namespace
}  // namespace vdft::daemon
