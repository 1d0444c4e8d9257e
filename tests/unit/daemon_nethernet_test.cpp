// NetherNet tunnels in daemon sessions: the adapter in front of the Bedrock server, the
// runners pointed at it, the ingress it advertises, and who holds it when.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "api/client.hpp"
#include "base/log.hpp"
#include "daemon/manager.hpp"
#include "daemon/nethernet_glue.hpp"
#include "nethernet/adapter.hpp"
#include "sim/relay_node.hpp"
#include "sim/sim_relay_auth.hpp"
#include "support/daemon_fakes.hpp"
#include "support/process_log.hpp"
#include "support/tunnel_fixtures.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/runtime.hpp"

namespace vdft::daemon {
namespace {

using ProcessLog = test::ProcessLogLines;

using namespace std::chrono_literals;
using test::DaemonWorld;
using test::FakeRunner;

constexpr const char* kPresetId = "d93e3e08-7d17-4ad5-9ac8-c9986e306e44";
constexpr const char* kPublicHost = "203.0.113.10";  // a literal: no name lookup leaves the host

// A loopback TCP listener standing in for the Bedrock server's port (accepts nothing itself).
using BdsPort = test::IdleListener;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool hasLine(const Session& s, const std::string& needle) {
  for (const auto& l : s.logs->snapshot(0)) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<FakeRunner> runnerOf(const Session& s, const std::string& protocol) {
  for (const auto& r : s.runners) {
    auto fake = std::dynamic_pointer_cast<FakeRunner>(r);
    if (fake && fake->params.spec.protocol == protocol) return fake;
  }
  return nullptr;
}

// The descriptor of a connection the dialer made to 127.0.0.x:port; -1 when it failed.
asio::awaitable<int> dialFd(tunnel::LocalDialer& dialer, int port) {
  auto conn = co_await dialer.dialTCP(port, 2s);
  if (!conn) co_return -1;
  asio::error_code ec;
  co_return conn->release(ec);
}

// One request over a connection the runner's own dialer makes; the raw answer.
std::string exchangeThroughDialer(tunnel::LocalDialer& dialer, int port, const std::string& request) {
  int fd = asio::co_spawn(tunnel::ioContext(), dialFd(dialer, port), asio::use_future).get();
  if (fd < 0) return "dial failed";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // asio left it non-blocking
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

class NetherNetSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }
  std::unique_ptr<Manager> manager() { return std::make_unique<Manager>("1.2.3", world.options()); }

  // A NetherNet tunnel in front of `bdsPort`, public on kPublicHost.
  std::string addBedrock(const std::string& name, int bdsPort, const std::function<void(api::Tunnel&)>& change = {}) {
    return world.addTunnel(name, bdsPort, [&](api::Tunnel& t) {
      t.GamePresetID = kPresetId;
      t.Protocol = "both";
      t.ConnectionHost = kPublicHost;
      if (change) change(t);
    });
  }

  std::shared_ptr<api::Client> client() {
    auto c = api::Client::New(world.sim.primaryUrl(), "", world.sim.token, world.sim.options());
    c->SetDeviceID(world.sim.deviceId);
    return c;
  }

  DaemonWorld world;
};

TEST(NetherNetGlue, RecognisedByPresetIdOrSlugInAnyCase) {
  struct Case {
    std::string presetId;
    std::optional<api::GamePreset> preset;
    bool want;
  } cases[] = {
      {"", api::GamePreset{"", "Minecraft-Bedrock-NetherNet "}, true},
      {"D93E3E08-7D17-4AD5-9AC8-C9986E306E44", std::nullopt, true},
      {"", api::GamePreset{" D93E3E08-7D17-4AD5-9AC8-C9986E306E44", ""}, true},
      {"11111111-2222-3333-4444-555555555555", api::GamePreset{"11111111-2222-3333-4444-555555555555", "minecraft-java"}, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    api::Tunnel t;
    t.GamePresetID = c.presetId;
    t.Preset = c.preset;
    EXPECT_EQ(isNetherNet(t), c.want) << c.presetId << " " << (c.preset ? c.preset->Slug : "-");
  }
}

TEST(NetherNetGlue, IngressOnlyMovesForwardByEpoch) {
  NetherRuntime rt(kPublicHost, 40000, 5);
  api::Tunnel older;
  older.ConnectionHost = "198.51.100.1";
  older.RemotePort = 41000;
  older.ConfigEpoch = 4;
  rt.updateIngress(older);
  EXPECT_EQ(rt.ingress().host, kPublicHost);
  EXPECT_EQ(rt.ingress().port, 40000);
  EXPECT_EQ(rt.ingress().epoch, 5);

  api::Tunnel same = older;
  same.ConfigEpoch = 5;  // the same epoch still counts (the session's own record at commit)
  rt.updateIngress(same);
  EXPECT_EQ(rt.ingress().port, 41000);
  api::Tunnel newer = older;
  newer.RemotePort = 42000;
  newer.ConfigEpoch = 9;
  rt.updateIngress(newer);
  auto pub = rt.advertise(nethernet::Context{});
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->address().to_string(), "198.51.100.1");
  EXPECT_EQ(pub->port(), 42000);
  EXPECT_EQ(rt.ingress().epoch, 9);
}

TEST_F(NetherNetSessionTest, StartFailuresLeaveNothingRunning) {
  BdsPort bds;
  struct Case {
    std::string name;
    std::function<void(api::Tunnel&)> change;
    std::string error;
  } cases[] = {
      {"UdpOnly", [](api::Tunnel& t) { t.Protocol = "udp"; }, "NetherNet requires protocol Both (TCP + UDP)"},
      {"TcpOnly", [](api::Tunnel& t) { t.Protocol = " TCP "; }, "NetherNet requires protocol Both (TCP + UDP)"},
      {"NoPort", [](api::Tunnel& t) { t.LocalPort = 0; }, "invalid NetherNet BDS signaling port"},
      {"LoopIngress", [](api::Tunnel& t) { t.ConnectionHost = "127.0.0.1"; },
       "NetherNet public ingress: connection_host has no usable UDP ingress IP"},
  };
  auto m = manager();
  for (const auto& c : cases) {
    addBedrock(c.name, bds.port(), c.change);
    auto r = m->start({c.name}, false, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "failed to start: " + c.name + ": " + c.error);
  }
  EXPECT_TRUE(m->list().empty());
  for (const auto& r : world.runners.all()) EXPECT_EQ(r->state(), kRunnerStarting) << r->tag();  // none started

  // "BOTH" passes the check; then one transport failing stops the other and closes the adapter.
  ProcessLog plog;
  addBedrock("HalfUp", bds.port(), [](api::Tunnel& t) { t.Protocol = "BOTH"; });
  world.runners.setStartHook([](const RunnerParams& p) -> Status {
    if (p.spec.protocol == "udp") return fail("dial node: refused");
    return {};
  });
  auto r = m->start({"HalfUp"}, false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to start: HalfUp: dial node: refused");
  EXPECT_TRUE(m->list().empty());
  auto made = world.runners.of("HalfUp");
  ASSERT_EQ(made.size(), 4u);  // two made with the session, two re-made in front of the adapter
  EXPECT_EQ(made[2]->params.spec.protocol, "tcp");
  EXPECT_EQ(made[2]->stops.load(), 1);  // the TCP transport that had started
  EXPECT_EQ(made[2]->state(), kRunnerStopped);
  EXPECT_FALSE(made[3]->active());
  EXPECT_EQ(plog.count("[NetherNet] Experimental adapter started"), 1);
  EXPECT_EQ(plog.count("[NetherNet] Experimental adapter stopped; sessions released"), 1);
}

TEST_F(NetherNetSessionTest, RunnersReachTheAdapterAndTheSessionReportsTheBackend) {
  BdsPort bds;
  addBedrock("Survival", bds.port(), [](api::Tunnel& t) {
    t.GamePresetID = "";
    t.Preset = api::GamePreset{"", "MINECRAFT-BEDROCK-NETHERNET "};
    t.ExtraPorts.push_back(api::ExtraPort{"xp1", 19133, "udp", 31133});
  });
  auto m = manager();
  ProcessLog plog;
  auto r = m->start({"Survival"}, false, "");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->started.size(), 1u);
  EXPECT_EQ(r->started[0].mode, "nethernet");
  EXPECT_TRUE(r->started[0].experimental);
  EXPECT_EQ(r->started[0].localHost, "127.0.0.1");
  EXPECT_EQ(r->started[0].localPort, bds.port());
  EXPECT_EQ(r->started[0].protocol, "tcp+udp");  // the legacy extra port is not served

  auto s = m->findSession("Survival");
  ASSERT_TRUE(s && s->nether && s->nether->adapter);
  auto adapter = s->nether->adapter;
  EXPECT_EQ(adapter->refs(), 1);
  EXPECT_EQ(adapter->backend().port(), bds.port());
  ASSERT_EQ(s->runners.size(), 2u);
  auto tcp = runnerOf(*s, "tcp"), udp = runnerOf(*s, "udp");
  ASSERT_TRUE(tcp && udp);
  EXPECT_EQ(tcp->state(), kRunnerConnected);
  EXPECT_EQ(udp->state(), kRunnerConnected);
  EXPECT_EQ(tcp->params.spec.config.localPort, adapter->tcpAddr().port());
  EXPECT_EQ(udp->params.spec.config.localPort, adapter->udpAddr().port());
  for (const auto& runner : {tcp, udp}) {
    ASSERT_TRUE(runner->params.spec.config.dialer);
    EXPECT_EQ(runner->params.spec.config.dialer->preferred(), "127.0.0.1");
  }
  // What the TCP worker would dial answers as the signaling proxy, not as the server.
  std::string answer = exchangeThroughDialer(*tcp->params.spec.config.dialer, tcp->params.spec.config.localPort,
                                             "GET /v1/elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << "[" << answer << "]";

  EXPECT_TRUE(hasLine(*s, "[NetherNet] Legacy extra_ports ignored; API allocations preserved"));
  EXPECT_TRUE(hasLine(*s, "[NetherNet] Experimental: tunnel connectivity does not prove player admission"));
  EXPECT_TRUE(hasLine(*s, "[NetherNet] Experimental adapter started"));
  EXPECT_EQ(plog.count("[" + s->id + "] [NetherNet] Experimental adapter started"), 1);

  // The health probe asks the server's own address at its port.
  EXPECT_EQ(s->info(true).health, "ok");

  m->stop({"Survival"}, false);
  EXPECT_TRUE(adapter->closed());
  EXPECT_EQ(adapter->refs(), 0);
  EXPECT_TRUE(hasLine(*s, "[NetherNet] Experimental adapter stopped; sessions released"));
}

TEST_F(NetherNetSessionTest, AdapterClosesWhenEveryRunnerHasEnded) {
  BdsPort bds;
  addBedrock("Ends", bds.port());
  auto m = manager();
  ASSERT_TRUE(m->start({"Ends"}, false, ""));
  auto s = m->findSession("Ends");
  ASSERT_TRUE(s && s->nether);
  auto adapter = s->nether->adapter;
  runnerOf(*s, "tcp")->stop();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(adapter->closed());  // the UDP transport still runs
  runnerOf(*s, "udp")->stop();
  EXPECT_TRUE(eventually([&] { return adapter->closed(); }));
  EXPECT_EQ(s->state(), "lost");
  m->stop({"Ends"}, false);  // the later stop gives nothing back twice
  EXPECT_EQ(adapter->refs(), 0);
}

TEST_F(NetherNetSessionTest, RefreshFollowsTheRecordButNeverAnOlderEpoch) {
  BdsPort bds;
  std::string id = addBedrock("Moving", bds.port(), [](api::Tunnel& t) { t.ConfigEpoch = 3; });
  auto m = manager();
  ASSERT_TRUE(m->start({"Moving"}, false, ""));
  auto s = m->findSession("Moving");
  ASSERT_TRUE(s && s->nether);
  auto udp = runnerOf(*s, "udp");
  ASSERT_TRUE(udp && udp->params.resolve);
  const tunnel::Config before = udp->params.spec.config;
  const int oldPort = static_cast<int>(s->source.RemotePort);
  EXPECT_EQ(s->nether->ingress().epoch, 3);

  // The dashboard moves the public port: the refresh follows it (epoch 4), and this tunnel,
  // which runs under no lease, takes the record's new control token too.
  ASSERT_TRUE(world.sim.state->updateTunnel(id, [](api::Tunnel& t) {
    t.RemotePort = 31999;
    t.ConnectionHost = "198.51.100.20";
    t.ControlToken = "ctl_rotated";
  }));
  auto up = udp->params.resolve(before);
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(up.config.controlToken, "ctl_rotated");
  EXPECT_EQ(up.config.remotePort, 31999);
  EXPECT_EQ(up.config.configEpoch, 4);
  EXPECT_EQ(up.config.localPort, before.localPort);  // still the adapter
  auto in = s->nether->ingress();
  EXPECT_EQ(in.host, "198.51.100.20");
  EXPECT_EQ(in.port, 31999);
  EXPECT_EQ(in.epoch, 4);

  // A refresh that lands after a newer one (epoch 7 here) changes nothing.
  api::Tunnel newer = s->source;
  newer.ConnectionHost = kPublicHost;
  newer.RemotePort = oldPort;
  newer.ConfigEpoch = 7;
  s->nether->updateIngress(newer);
  (void)udp->params.resolve(before);
  in = s->nether->ingress();
  EXPECT_EQ(in.host, kPublicHost);
  EXPECT_EQ(in.port, oldPort);
  EXPECT_EQ(in.epoch, 7);

  // A record that is no longer a NetherNet tunnel keeps the last endpoint, and says so.
  ASSERT_TRUE(world.sim.state->updateTunnel(id, [](api::Tunnel& t) { t.GamePresetID = ""; }));
  EXPECT_FALSE(hasLine(*s, "[NetherNet] Public ingress refresh unavailable; retaining last endpoint"));
  (void)udp->params.resolve(before);
  EXPECT_TRUE(hasLine(*s, "[NetherNet] Public ingress refresh unavailable; retaining last endpoint"));
  EXPECT_EQ(s->nether->ingress().epoch, 7);
}

TEST_F(NetherNetSessionTest, ReplacementKeepsTheAdapterOfTheSameServer) {
  BdsPort bds;
  std::string id = addBedrock("Kept", bds.port());
  auto m = manager();
  ASSERT_TRUE(m->start({"Kept"}, false, ""));
  auto old = m->findSession("Kept");
  ASSERT_TRUE(old && old->nether);
  auto adapter = old->nether->adapter;

  ASSERT_TRUE(world.sim.state->updateTunnel(id, [](api::Tunnel& t) { t.RemotePort = 32111; }));
  auto c = client();
  auto fetched = c->GetTunnel(id);
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto makeReplacement = [&](const api::Tunnel& t) {
    auto s = newSession(SessionParams{.policy = reconnectPolicyFor({"FREE"}),
                                      .resolver = makeEndpointResolver(c),
                                      .host = old->localHostOverride,
                                      .tunnel = t,
                                      .container = false,
                                      .runners = world.runners.factory()});
    s->apiClient = c;
    return s;
  };

  auto neu = makeReplacement(*fetched);
  retainNetherNet(*neu, *old);
  EXPECT_EQ(neu->nether, old->nether);
  EXPECT_EQ(adapter->refs(), 2);
  ASSERT_TRUE(neu->start());
  EXPECT_EQ(runnerOf(*neu, "udp")->params.spec.config.localPort, adapter->udpAddr().port());
  commitNetherNet(*neu);
  old->stop();
  EXPECT_EQ(adapter->refs(), 1);
  EXPECT_FALSE(adapter->closed());
  auto pub = neu->nether->advertise(nethernet::Context{});
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->port(), 32111);
  // The adapter's lines now land in the running session.
  std::size_t before = neu->logs->snapshot(0).size();
  neu->stop();
  EXPECT_TRUE(adapter->closed());
  auto lines = neu->logs->snapshot(0);
  ASSERT_GT(lines.size(), before);
  EXPECT_TRUE(hasLine(*neu, "[NetherNet] Experimental adapter stopped; sessions released"));
  EXPECT_FALSE(hasLine(*old, "[NetherNet] Experimental adapter stopped; sessions released"));

  // Another server port is another Bedrock server: no take-over, a new adapter.
  BdsPort other;
  ASSERT_TRUE(m->start({"Kept"}, false, ""));
  auto running = m->findSession("Kept");
  ASSERT_TRUE(running && running->nether);
  auto moved = *fetched;
  moved.LocalPort = other.port();
  auto third = makeReplacement(moved);
  retainNetherNet(*third, *running);
  EXPECT_FALSE(third->nether);
  EXPECT_EQ(running->nether->adapter->refs(), 1);
  ASSERT_TRUE(third->start());
  ASSERT_TRUE(third->nether);
  EXPECT_NE(third->nether->adapter, running->nether->adapter);
  EXPECT_EQ(third->nether->adapter->backend().port(), other.port());
  third->stop();
}

TEST_F(NetherNetSessionTest, ConfigReloadOfThePublicPortKeepsTheAdapter) {
  BdsPort bds;
  std::string id = addBedrock("Reloaded", bds.port());
  auto m = manager();
  ASSERT_TRUE(m->start({"Reloaded"}, false, ""));
  auto old = m->findSession("Reloaded");
  ASSERT_TRUE(old && old->nether);
  auto adapter = old->nether->adapter;
  std::atomic<std::int64_t> refsAtStart{0};
  world.runners.setStartHook([&](const RunnerParams& p) -> Status {
    refsAtStart = adapter->refs();
    if (p.spec.config.remotePort == 32001) return fail("dial node: refused");
    return {};
  });

  // A replacement that cannot start gives its share back; the old session keeps the adapter.
  ASSERT_TRUE(world.sim.state->updateTunnel(id, [](api::Tunnel& t) { t.RemotePort = 32001; }));
  m->reloadTunnelConfig(old->id, id, world.sim.state->tunnel(id)->record.ConfigEpoch);
  EXPECT_EQ(refsAtStart.load(), 2);
  EXPECT_EQ(m->findSession("Reloaded"), old);
  EXPECT_EQ(adapter->refs(), 1);
  EXPECT_FALSE(adapter->closed());
  EXPECT_TRUE(hasLine(*old, "[sync] config refresh failed; keeping current session: dial node: refused"));

  // Only the public port changes: the replacement runs on the same adapter (2 holders while
  // it starts, 1 once the old session has stopped), which now advertises the new port.
  ASSERT_TRUE(world.sim.state->updateTunnel(id, [](api::Tunnel& t) { t.RemotePort = 32002; }));
  m->reloadTunnelConfig(old->id, id, world.sim.state->tunnel(id)->record.ConfigEpoch);
  EXPECT_EQ(refsAtStart.load(), 2);
  auto neu = m->findSession("Reloaded");
  ASSERT_TRUE(neu && neu != old);
  EXPECT_TRUE(hasLine(*neu, "[sync] dashboard configuration applied"));
  EXPECT_EQ(neu->nether, old->nether);
  EXPECT_EQ(adapter->refs(), 1);
  EXPECT_FALSE(adapter->closed());
  EXPECT_EQ(runnerOf(*neu, "udp")->params.spec.config.localPort, adapter->udpAddr().port());
  auto pub = neu->nether->advertise(nethernet::Context{});
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->port(), 32002);
  EXPECT_EQ(neu->info(false).remotePort, 32002);

  m->stop({"Reloaded"}, false);
  EXPECT_TRUE(adapter->closed());
}

// Real runners against a simulated relay node that takes only the tokens the simulated service
// says are valid now: for a leased tunnel, the lease's and never the record's. The relay drops
// every control connection, or freezes (found by its missing pings) and thaws.
TEST_F(NetherNetSessionTest, LeasedTunnelComesBackAfterARelayBlip) {
  struct Case {
    std::string name;
    std::chrono::milliseconds relayPings;  // zero: the relay sends none
    std::function<void(sim::RelayNode&, const Session&)> blip;
  };
  const std::vector<Case> cases = {
      {"Dropped", 0ms, [](sim::RelayNode& relay, const Session&) { relay.dropControl(); }},
      {"Frozen", 100ms,
       [](sim::RelayNode& relay, const Session& s) {
         // Each transport has answered a few of the relay's pings: it knows the relay's rhythm.
         ASSERT_TRUE(relay.waitForFrames([](const std::vector<sim::ReceivedFrame>& fs) {
           std::map<std::uint64_t, int> echoes;
           for (const auto& f : fs) {
             if (f.type == tunnel::msgPing && f.length == 1) ++echoes[f.session];
           }
           return std::count_if(echoes.begin(), echoes.end(), [](const auto& e) { return e.second >= 3; }) == 2;
         }, 10s));
         ProcessLog plog;
         relay.freeze(true);
         // Both transports find the silent relay before it thaws.
         ASSERT_TRUE(eventually([&] {
           return plog.count("control connection lost: relay silent for ") >= 2 &&
                  hasLine(s, "[Frozen TCP] connection lost. Reconnect 1/") &&
                  hasLine(s, "[Frozen UDP] connection lost. Reconnect 1/");
         }, 10s)) << ::testing::PrintToString(s.logs->snapshot(0));
         relay.freeze(false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BdsPort bds;
    sim::RelayOptions ro;
    ro.address = testing::nextLoopbackAddress();
    ro.validate = sim::relayValidator(world.sim.state);
    ro.pingInterval = c.relayPings;
    sim::RelayNode relay(ro);
    ASSERT_TRUE(relay.start());
    std::string id = addBedrock(c.name, bds.port(), [&](api::Tunnel& t) {
      t.ControlHost = ro.address;
      t.ControlMode = "lease_v1";
    });
    auto opts = world.options();
    RunnerTiming timing;
    // FREE back-off (3, 6, 9 s) at 50 ms a second: a late thaw still leaves attempts.
    timing.backoffSecond = 50ms;
    timing.worker.connectTimeout = 2s;
    // A relay pinging every 100 ms is declared silent after 1 s (three intervals would be less).
    timing.worker.liveness.silenceFloor = 1s;
    opts.runners = tunnelRunnerFactory(nullptr, timing);
    Manager m("1.2.3", opts);
    auto r = m.start({c.name}, false, "");
    ASSERT_TRUE(r) << r.error().message();
    auto s = m.findSession(c.name);
    ASSERT_TRUE(s && s->nether);
    auto adapter = s->nether->adapter;
    const std::string leaseToken = s->lease->controlToken();
    ASSERT_EQ(leaseToken.rfind("lct_", 0), 0u) << leaseToken;
    ASSERT_NE(world.sim.state->tunnel(id)->record.ControlToken, leaseToken);
    ASSERT_TRUE(eventually([&] { return s->state() == "live" && relay.openControlConnections() == 2; }));

    c.blip(relay, *s);
    // The node accepts a hello only with a valid token: two open connections and two
    // reconnects are the two transports back under the lease.
    ASSERT_TRUE(eventually([&] {
      return s->reconnects() == 2 && s->state() == "live" && relay.openControlConnections() == 2;
    }, 10s)) << ::testing::PrintToString(s->logs->snapshot(0));
    EXPECT_TRUE(hasLine(*s, "[" + c.name + " TCP] reconnected."));
    EXPECT_TRUE(hasLine(*s, "[" + c.name + " UDP] reconnected."));
    // An attempt that met the relay still frozen may fail for its silence; none was refused.
    for (const auto& l : s->logs->snapshot(0)) {
      if (l.find("reconnect failed") != std::string::npos) {
        EXPECT_NE(l.find("relay silent for "), std::string::npos) << l;
      }
    }
    EXPECT_FALSE(hasLine(*s, "endpoint moved"));  // nothing moved: same node, same port
    EXPECT_FALSE(adapter->closed());
    auto hellos = relay.sessions();
    EXPECT_GE(hellos.size(), 4u);
    for (const auto& h : hellos) EXPECT_EQ(h.hello.controlToken, leaseToken) << h.serial;

    m.stop({c.name}, false);
    EXPECT_TRUE(adapter->closed());
  }
}

}  // namespace
}  // namespace vdft::daemon
