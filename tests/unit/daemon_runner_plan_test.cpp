#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "api/client.hpp"
#include "daemon/lease.hpp"
#include "daemon/runner_plan.hpp"
#include "daemon/session.hpp"
#include "nethernet/adapter.hpp"
#include "support/api_sim.hpp"
#include "support/daemon_fakes.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/net.hpp"
#include "tunnel/runtime.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;

api::Tunnel tunnelRecord() {
  api::Tunnel t;
  t.ID = "6fc2dc65-1111-2222-3333-444455556666";
  t.Name = "Survival";
  t.Protocol = "both";
  t.LocalPort = 25565;
  t.RemotePort = 41000;
  t.LocalHost = "127.0.0.1";
  t.ConnectionAddress = "survival.play.example:41000";
  t.ControlHost = "127.0.0.2";
  t.ControlToken = "ctl";
  t.ConfigEpoch = 7;
  api::ExtraPort voice;
  voice.ID = "ex-voice";
  voice.Port = 9987;
  voice.Protocol = "UDP";
  voice.RemotePort = 41001;
  t.ExtraPorts.push_back(voice);
  return t;
}

TEST(RunnerSpecs, BothPlusAnExtraUdpPortGiveThreeConnections) {
  auto dialer = std::make_shared<tunnel::LocalDialer>("127.0.0.1");
  auto planned = specsForTunnel(dialer, tunnelRecord());
  ASSERT_TRUE(planned) << planned.error().message();
  const auto& specs = *planned;
  ASSERT_EQ(specs.size(), 3u);
  struct Want { std::string protocol; int local, remote; std::string address, extra; };
  std::vector<Want> want{{"tcp", 25565, 41000, "survival.play.example:41000", ""},
                         {"udp", 25565, 41000, "survival.play.example:41000", ""},
                         {"udp", 9987, 41001, "", "ex-voice"}};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    EXPECT_EQ(s.label, "Survival");
    EXPECT_EQ(s.protocol, want[i].protocol);
    EXPECT_EQ(s.localPort, want[i].local);
    EXPECT_EQ(s.remotePort, want[i].remote);
    EXPECT_EQ(s.connectionAddress, want[i].address);
    EXPECT_EQ(s.config.tunnelID, "6fc2dc65-1111-2222-3333-444455556666");
    EXPECT_EQ(s.config.configEpoch, 7);
    EXPECT_EQ(s.config.protocol, want[i].protocol);
    EXPECT_EQ(s.config.localPort, want[i].local);
    EXPECT_EQ(s.config.remotePort, want[i].remote);
    EXPECT_EQ(s.config.controlHost, "127.0.0.2");
    EXPECT_EQ(s.config.controlToken, "ctl");
    EXPECT_EQ(s.config.extraPortID, want[i].extra);
    EXPECT_EQ(s.config.controlPort, 0);  // the worker fills in its default
    EXPECT_TRUE(s.config.clientInstanceID.empty());
    EXPECT_EQ(s.config.dialer, dialer);
  }
}

// Ports arrive as 64-bit numbers; one outside 0..65535 used to be cut to 16 bits on its way
// to a socket, so local_port 65616 dialled port 80. Such a record now gives no connections.
TEST(RunnerSpecs, PortsOutsideTheirRangeAreRefusedBeforeAnyNarrowing) {
  struct Case {
    const char* name;
    std::function<void(api::Tunnel&)> change;
    const char* error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"edges", [](api::Tunnel& t) { t.LocalPort = 0; t.RemotePort = 65535; t.ExtraPorts[0].Port = 65535; t.ExtraPorts[0].RemotePort = 0; }, ""},
      {"local 65616", [](api::Tunnel& t) { t.LocalPort = 65616; }, "local_port 65616 is out of range (0-65535)"},
      {"local 2^32 + 80", [](api::Tunnel& t) { t.LocalPort = 4294967376; }, "local_port 4294967376 is out of range (0-65535)"},
      {"local -1", [](api::Tunnel& t) { t.LocalPort = -1; }, "local_port -1 is out of range (0-65535)"},
      {"remote 65536", [](api::Tunnel& t) { t.RemotePort = 65536; }, "remote_port 65536 is out of range (0-65535)"},
      {"remote 2^63 - 1", [](api::Tunnel& t) { t.RemotePort = INT64_MAX; },
       "remote_port 9223372036854775807 is out of range (0-65535)"},
      {"extra local", [](api::Tunnel& t) { t.ExtraPorts[0].Port = 70000; },
       "extra port \"ex-voice\": local_port 70000 is out of range (0-65535)"},
      {"extra remote", [](api::Tunnel& t) { t.ExtraPorts[0].RemotePort = -5; },
       "extra port \"ex-voice\": remote_port -5 is out of range (0-65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Tunnel t = tunnelRecord();
    c.change(t);
    auto specs = specsForTunnel(nullptr, t);
    if (*c.error == '\0') {
      ASSERT_TRUE(specs) << specs.error().message();
      ASSERT_EQ(specs->size(), 3u);
      EXPECT_EQ((*specs)[0].config.localPort, t.LocalPort.value);
      EXPECT_EQ((*specs)[2].config.remotePort, t.ExtraPorts[0].RemotePort.value);
      continue;
    }
    ASSERT_FALSE(specs);
    EXPECT_EQ(specs.error().message(), c.error);
  }
}

// The socket helpers refuse such a port themselves instead of wrapping it: a dial of
// port + 65536 must not reach the listener on port.
TEST(RunnerSpecs, NarrowingHelpersRefuseRatherThanWrap) {
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{65616}, std::int64_t{4294967376}}) {
    auto p = tunnel::portNumber(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), "invalid port " + std::to_string(bad));
  }
  EXPECT_EQ(tunnel::portNumber(0).value(), 0);
  EXPECT_EQ(tunnel::portNumber(65535).value(), 65535);

  test::IdleListener listener;
  const int wrapped = listener.port() + 65536;
  auto dialer = std::make_shared<tunnel::LocalDialer>("127.0.0.1");
  // What a dial came to: "connected" or its error.
  auto dial = [](asio::awaitable<Result<asio::ip::tcp::socket>> op) {
    auto outcome = [](asio::awaitable<Result<asio::ip::tcp::socket>> op) -> asio::awaitable<std::string> {
      auto r = co_await std::move(op);
      co_return r ? std::string("connected") : r.error().message();
    };
    return asio::co_spawn(tunnel::ioContext(), outcome(std::move(op)), asio::use_future).get();
  };
  const std::string refused = fmt::format("dial tcp 127.0.0.1:{}: invalid port {}", wrapped, wrapped);
  EXPECT_EQ(dial(dialer->dialTCP(wrapped, 2s)), refused);
  EXPECT_EQ(dial(tunnel::dialTcp("127.0.0.1", wrapped, 2s)), refused);
  auto udp = dialer->udpAddrSync(wrapped);
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), fmt::format("invalid port {}", wrapped));
  auto pub = nethernet::pickPublic({asio::ip::make_address("203.0.113.5")}, wrapped);
  ASSERT_FALSE(pub);
  // The same dial with the real port does connect: the refusal above is the port's.
  EXPECT_EQ(dial(dialer->dialTCP(listener.port(), 2s)), "connected");
}

TEST(RunnerSpecs, ProtocolsAndShortNames) {
  struct Case { std::string protocol; std::vector<std::string> want; };
  for (const auto& c : std::vector<Case>{
           {"tcp", {"tcp"}}, {"http", {"tcp"}}, {"", {"tcp"}}, {"weird", {"tcp"}},
           {"udp", {"udp"}}, {"UDP", {"udp"}}, {"both", {"tcp", "udp"}}, {"Both", {"tcp", "udp"}},
       }) {
    EXPECT_EQ(resolveProtocols(c.protocol), c.want) << c.protocol;
  }

  api::Tunnel t = tunnelRecord();
  t.Protocol = "http";
  t.ExtraPorts.clear();
  auto planned = specsForTunnel(nullptr, t);
  ASSERT_TRUE(planned) << planned.error().message();
  const auto& specs = *planned;
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].protocol, "tcp");
  // Without a shared dialer one is made from the tunnel's own local host.
  ASSERT_NE(specs[0].config.dialer, nullptr);
  EXPECT_EQ(specs[0].config.dialer->preferred(), "127.0.0.1");

  t.Name = "A very long tunnel name that goes on";
  EXPECT_EQ(shortName(t), "A very long tunnel name ");
  t.Name = "";
  EXPECT_EQ(shortName(t), "6fc2dc65-111");
  t.ID = "short";
  EXPECT_EQ(shortName(t), "short");

  // The label is display text: its cut never ends inside a character, so it does not turn
  // into a replacement character on its way to a view.
  t.Name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE";  // 21 + 8 bytes
  EXPECT_EQ(shortName(t), t.Name.substr(0, 21));
  t.Name = "";
  t.ID = "abcdefghij\xF0\x9F\x8E\xAE" "x";  // the 12-byte cut falls inside the emoji
  EXPECT_EQ(shortName(t), "abcdefghij");
}

// The session ID is a key: exactly the first 8 bytes, even inside a character, so that two
// tunnels whose IDs differ within those bytes never share one.
TEST(RunnerSpecs, SessionIDIsTheFirstEightBytes) {
  EXPECT_EQ(sessionID("6fc2dc65-1111"), "6fc2dc65");
  EXPECT_EQ(sessionID("short"), "short");
  EXPECT_EQ(sessionID(""), "");
  EXPECT_EQ(sessionID("abcde\xF0\x9F\x8E\xAE" "fgh"), "abcde\xF0\x9F\x8E");
  // Cut at a whole character both of these would be "abcdef", the ID of a third tunnel.
  EXPECT_NE(sessionID("abcdef\xE2\x82\xAC"), sessionID("abcdef\xE3\x81\xAE"));
  EXPECT_NE(sessionID("abcdef\xE2\x82\xAC"), sessionID("abcdef"));
}

// What a resolver's answer means to the runner: a new worker configuration (changed), and
// whether the user is told the tunnel moved (moved). A move is always a change too, or the
// runner would keep the old node.
TEST(EndpointComparison, EachFieldAlone) {
  tunnel::Config base;
  base.tunnelID = "6fc2dc65-1111-2222-3333-444455556666";
  base.controlHost = "127.0.0.2";
  base.controlPort = 9000;
  base.remotePort = 41000;
  base.controlToken = "ctl";
  base.configEpoch = 7;
  base.localPort = 25565;
  struct Case {
    const char* name;
    std::function<void(tunnel::Config&)> edit;
    bool changed, moved;
  };
  const std::vector<Case> cases = {
      {"nothing", [](tunnel::Config&) {}, false, false},
      {"control host", [](tunnel::Config& c) { c.controlHost = "127.0.0.9"; }, true, true},
      {"control port", [](tunnel::Config& c) { c.controlPort = 9100; }, true, true},
      {"remote port", [](tunnel::Config& c) { c.remotePort = 41999; }, true, true},
      {"control token", [](tunnel::Config& c) { c.controlToken = "lct_next"; }, true, false},
      {"epoch", [](tunnel::Config& c) { c.configEpoch = 8; }, true, false},
      // Not the resolver's to change: the local side stays the runner's.
      {"local port", [](tunnel::Config& c) { c.localPort = 25566; }, false, false},
  };
  for (const auto& c : cases) {
    tunnel::Config next = base;
    c.edit(next);
    EXPECT_EQ(endpointChanged(base, next), c.changed) << c.name;
    EXPECT_EQ(endpointChanged(next, base), c.changed) << c.name << " (back)";
    EXPECT_EQ(endpointMoved(base, next), c.moved) << c.name;
    EXPECT_EQ(endpointMoved(next, base), c.moved) << c.name << " (back)";
  }
}

class ResolverTest : public ::testing::Test {
 protected:
  tunnel::Config configFor(const std::string& id) {
    auto rec = sim.state->tunnel(id);
    EXPECT_TRUE(rec);
    auto specs = specsForTunnel(nullptr, rec->record);
    EXPECT_TRUE(specs && !specs->empty());
    return specs->front().config;
  }
  test::SimService sim{false};
};

TEST_F(ResolverTest, UnchangedEndpointReportsNoChange) {
  std::string id = sim.addTunnel("Survival");
  auto cfg = configFor(id);
  auto up = makeEndpointResolver(sim.client())(cfg);
  EXPECT_FALSE(up.changed);
  EXPECT_EQ(up.config.controlHost, cfg.controlHost);
}

TEST_F(ResolverTest, MovedTunnelGivesTheNewNode) {
  std::string id = sim.addTunnel("Survival");
  auto cfg = configFor(id);
  cfg.controlPort = 9100;
  cfg.clientInstanceID = "instance";
  ASSERT_TRUE(sim.state->moveTunnel(id, "127.0.0.9"));
  auto up = makeEndpointResolver(sim.client())(cfg);
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(up.config.controlHost, "127.0.0.9");
  EXPECT_EQ(up.config.configEpoch, cfg.configEpoch + 1);
  // What the worker was configured with locally is kept.
  EXPECT_EQ(up.config.controlPort, 9100);
  EXPECT_EQ(up.config.clientInstanceID, "instance");
  EXPECT_EQ(up.config.dialer, cfg.dialer);
}

TEST_F(ResolverTest, ExtraPortTakesItsOwnRemotePort) {
  std::string id = sim.addTunnel("Survival");
  ASSERT_TRUE(sim.state->updateTunnel(id, [](api::Tunnel& t) {
    api::ExtraPort a, b;
    a.ID = "ex-a";
    a.Port = 1000;
    a.RemotePort = 0;  // no port yet: keep the current one
    b.ID = "ex-b";
    b.Port = 2000;
    b.RemotePort = 42002;
    t.ExtraPorts = {a, b};
    t.RemotePort = 43000;
  }));
  auto cfg = configFor(id);
  auto resolve = makeEndpointResolver(sim.client());

  tunnel::Config exB = cfg;
  exB.extraPortID = "ex-b";
  exB.remotePort = 40000;
  EXPECT_EQ(resolve(exB).config.remotePort, 42002);

  tunnel::Config exA = cfg;
  exA.extraPortID = "ex-a";
  exA.remotePort = 40001;
  EXPECT_EQ(resolve(exA).config.remotePort, 40001);

  tunnel::Config main = cfg;
  main.remotePort = 1;
  auto up = resolve(main);
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(up.config.remotePort, 43000);

  // A port beyond 65535 is no port: the current one stays (it used to be cut to 16 bits).
  ASSERT_TRUE(sim.state->updateTunnel(id, [](api::Tunnel& t) {
    t.RemotePort = 65536 + 43000;
    t.ExtraPorts[1].RemotePort = 4294967296 + 42003;
  }));
  main.remotePort = 43000;
  EXPECT_EQ(resolve(main).config.remotePort, 43000);
  exB.remotePort = 42002;
  EXPECT_EQ(resolve(exB).config.remotePort, 42002);
}

TEST_F(ResolverTest, UnreachableServiceKeepsTheConfiguration) {
  std::string id = sim.addTunnel("Survival");
  auto cfg = configFor(id);
  auto down = sim.client(test::refusedUrl(), "");
  auto up = makeEndpointResolver(down)(cfg);
  EXPECT_FALSE(up.changed);
  EXPECT_EQ(up.config.controlHost, cfg.controlHost);
  EXPECT_EQ(up.config.controlToken, cfg.controlToken);

  // An unknown tunnel: the lookup fails, nothing changes.
  tunnel::Config gone = cfg;
  gone.tunnelID = "no-such-tunnel";
  EXPECT_FALSE(makeEndpointResolver(sim.client())(gone).changed);
}

TEST_F(ResolverTest, LeaseRenewalBringsANewControlToken) {
  std::string id = sim.addTunnel("Survival");
  ASSERT_TRUE(sim.state->updateTunnel(id, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; }));
  auto client = sim.client();
  auto lease = client->AcquireRuntimeLease(id);
  ASSERT_TRUE(lease) << lease.error().message();
  auto cfg = configFor(id);
  ASSERT_NE(cfg.controlToken, lease->ControlToken);

  auto holder = std::make_shared<LeaseHolder>();
  holder->attach(client, *lease);
  auto resolve = leasedResolver(makeEndpointResolver(client), holder, LeaseTiming{});
  auto up = resolve(cfg);
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(up.config.controlToken, lease->ControlToken);
  EXPECT_EQ(up.config.controlHost, cfg.controlHost);  // only the token moved
  EXPECT_EQ(sim.count("primary", "POST", "/api/agent/runtime/leases/" + lease->LeaseID + "/renew"), 1);

  // Once the configuration carries the lease's token there is nothing new.
  EXPECT_FALSE(resolve(up.config).changed);

  // The renewal alone (a base resolver that learns nothing) still brings the token.
  EndpointResolver nothingNew = [](const tunnel::Config& c) { return EndpointUpdate{c, false}; };
  auto renewOnly = leasedResolver(nothingNew, holder, LeaseTiming{});
  auto viaRenewal = renewOnly(cfg);
  EXPECT_TRUE(viaRenewal.changed);
  EXPECT_EQ(viaRenewal.config.controlToken, lease->ControlToken);

  // A base resolver that reads another token (the record's, say) changes nothing: the lease's
  // token goes back in, and nothing then differs from what the runner had.
  EndpointResolver otherToken = [](const tunnel::Config& c) {
    tunnel::Config next = c;
    next.controlToken = "ctl_record";
    return EndpointUpdate{next, true};
  };
  auto putBack = leasedResolver(otherToken, holder, LeaseTiming{})(viaRenewal.config);
  EXPECT_FALSE(putBack.changed);
  EXPECT_EQ(putBack.config.controlToken, lease->ControlToken);

  // A renewal that fails (the lease was cancelled) is not an error here: the connection keeps
  // the token it has.
  ASSERT_TRUE(sim.state->expireLease(lease->LeaseID));
  EXPECT_FALSE(renewOnly(viaRenewal.config).changed);
}

}  // namespace
}  // namespace vdft::daemon
