// Name lookups of the tunnel transport: the control host's and the local target's lookups
// end within their dial's time limit, a worker's stop abandons its lookups (the node's, a
// relayed connection's, a UDP flow's) at once, a probe's limit is its connect's, and a lookup
// left hanging by a silent name server holds up no other tunnel.
#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "sim/relay_node.hpp"
#include "support/dns_fixture.hpp"
#include "support/tunnel_fixtures.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/worker.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeNameServer;

Config configFor(const std::string& controlHost, LookupFn lookup) {
  Config c;
  c.tunnelID = "3f9a2c1e-lookup";
  c.protocol = "tcp";
  c.localPort = 1;
  c.remotePort = 30000;
  c.controlHost = controlHost;
  c.controlToken = "secret-token";
  c.controlLookup = std::move(lookup);
  return c;
}

template <class T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(ioContext(), std::move(a), asio::use_future).get();
}

// The c-ares limits of the test resolver are an hour: only the dial's own limit can end
// these lookups.
TEST(TunnelLookup, LookupsEndWithinTheirDialsTimeLimit) {
  FakeNameServer dns(true);
  auto lookup = lookupThrough(dns.resolver());

  WorkerTiming t;
  t.connectTimeout = 300ms;
  auto w = Worker::create(configFor("black.test", lookup), t);
  auto st = w->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "connect to node black.test:9000: dial tcp black.test:9000: lookup black.test: i/o timeout");

  LocalDialer dialer("black.test", lookup, {}, DialerTiming{.lookupTimeout = 200ms});
  auto dialError = run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await dialer.dialTCP(5000, 300ms);
    co_return conn ? std::string("connected") : conn.error().message();
  }());
  EXPECT_EQ(dialError, "resolve local target \"black.test\": lookup black.test: i/o timeout");
  auto udp = dialer.udpAddrSync(5000);
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "resolve local target \"black.test\": lookup black.test: i/o timeout");
  // The server was asked once per family; the later lookups joined that query, still in
  // flight, instead of asking again.
  EXPECT_EQ(dns.asked("black.test", testing::kTypeA), 1);
  EXPECT_EQ(dns.asked("black.test", testing::kTypeAAAA), 1);
}

// The daemon's blocking forms give a lookup up when their stop is requested.
TEST(TunnelLookup, AStopEndsTheBlockingFormsLookup) {
  FakeNameServer dns(true);
  LocalDialer dialer("black.test", lookupThrough(dns.resolver()), {}, DialerTiming{.lookupTimeout = 60s});
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return dialer.udpAddrSync(5000, stop.get_token()); });
  ASSERT_TRUE(dns.waitAsked("black.test", 10s));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);  // a safety net: its limit is a minute
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resolve local target \"black.test\": lookup black.test: operation was canceled");
}

// One tunnel's control host is a name the name server never answers. Meanwhile another
// tunnel, on the same resolver, looks its node up by name, looks its local target up, and
// relays a connection; then the first tunnel's stop ends its start at once.
TEST(TunnelLookup, ASilentNameServerHoldsUpNoOtherTunnelAndAStopEndsTheWait) {
  FakeNameServer dns;
  dns.silence("black.test");
  sim::RelayOptions ro;
  ro.address = testing::nextLoopbackAddress();
  sim::RelayNode relay(ro);
  ASSERT_TRUE(relay.start());
  dns.answer("relay-b.test", ro.address);
  dns.answer("game.test", "127.0.0.1");
  auto lookup = lookupThrough(dns.resolver());

  WorkerTiming patient;
  patient.connectTimeout = 60s;  // within the safety net below, only the stop can end this start
  auto stuck = Worker::create(configFor("black.test", lookup), patient);
  auto stuckStart = std::async(std::launch::async, [&] { return stuck->start(); });
  ASSERT_TRUE(dns.waitAsked("black.test", 10s));

  // The local target is a name too, from the hosts file: the server is silent for it.
  dns.writeHosts("127.0.0.1 game-box.test\n");
  dns.silence("game-box.test");
  testing::TcpService echo(testing::TcpService::Mode::echo);
  Config other = configFor("relay-b.test", lookup);
  other.localPort = echo.port();
  other.dialer = std::make_shared<LocalDialer>("game-box.test", lookup);
  auto working = Worker::create(other, patient);
  auto st = working->start();
  ASSERT_TRUE(st) << st.error().message();
  auto session = relay.waitForSession(other.tunnelID, 10s);
  ASSERT_TRUE(session);
  int fd = testing::connectTcp(ro.address, session->publicTcpPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::echoed(fd, "through a named node to a named target"), "through a named node to a named target");
  ::close(fd);
  EXPECT_EQ(dns.asked("game-box.test"), 0);

  EXPECT_EQ(stuckStart.wait_for(0s), std::future_status::timeout);  // still waiting on its name server
  stuck->stop();
  ASSERT_EQ(stuckStart.wait_for(20s), std::future_status::ready);  // a safety net: its limit is a minute
  auto stuckResult = stuckStart.get();
  ASSERT_FALSE(stuckResult);
  EXPECT_EQ(stuckResult.error().message(),
            "connect to node black.test:9000: dial tcp black.test:9000: operation was canceled");
  EXPECT_TRUE(stuckResult.error().is(kOperationCanceled));
  EXPECT_TRUE(stuckResult.error().is(platform::kLookupCanceled));
  EXPECT_TRUE(stuck->done().fired());

  working->stop();
  EXPECT_TRUE(working->done().waitFor(5s));
  relay.stop();
}

// A stop that came first: no lookup, no dial.
TEST(TunnelLookup, AWorkerStoppedBeforeItsStartDialsNothing) {
  FakeNameServer dns;
  dns.answer("relay.test", "127.0.0.1");
  auto w = Worker::create(configFor("relay.test", lookupThrough(dns.resolver())), {});
  w->stop();
  auto st = w->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connect to node relay.test:9000: dial tcp relay.test:9000: operation was canceled");
  EXPECT_TRUE(st.error().is(kOperationCanceled));
  EXPECT_EQ(dns.asked("relay.test"), 0);
}

// A lookup that tells when it has ended and how.
struct WatchedLookup {
  struct Seen {
    Signal ended;
    std::mutex mu;
    std::string outcome;
    std::chrono::steady_clock::duration bound{};
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  LookupFn fn(LookupFn inner) const {
    return [inner, seen = seen](const std::string& host, std::chrono::steady_clock::time_point deadline,
                                Signal* cancel) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
      {
        std::lock_guard lock(seen->mu);
        seen->bound = deadline - std::chrono::steady_clock::now();
      }
      auto r = co_await inner(host, deadline, cancel);
      {
        std::lock_guard lock(seen->mu);
        seen->outcome = r ? std::string("found") : r.error().message();
      }
      seen->ended.fire();
      co_return r;
    };
  }
  std::string outcome() const {
    std::lock_guard lock(seen->mu);
    return seen->outcome;
  }
};

// A relayed connection and a UDP flow wait on their local target's lookup, which the name
// server never answers: the worker's stop ends both lookups at once (their own limits are a
// minute away).
TEST(TunnelLookup, AWorkersStopEndsItsLocalTargetsLookups) {
  for (const std::string protocol : {"tcp", "udp"}) {
    SCOPED_TRACE(protocol);
    FakeNameServer dns;
    dns.silence("slow-box.test");
    sim::RelayOptions ro;
    ro.address = testing::nextLoopbackAddress();
    sim::RelayNode relay(ro);
    ASSERT_TRUE(relay.start());
    WatchedLookup watched;
    Config cfg = configFor(ro.address, {});
    cfg.protocol = protocol;
    cfg.localPort = 5000;
    cfg.dialer = std::make_shared<LocalDialer>("slow-box.test", watched.fn(lookupThrough(dns.resolver())), InterfacesFn{},
                                               DialerTiming{.lookupTimeout = 60s});
    WorkerTiming t;
    t.localDialTimeout = 60s;
    auto w = Worker::create(cfg, t);
    auto st = w->start();
    ASSERT_TRUE(st) << st.error().message();
    auto session = relay.waitForSession(cfg.tunnelID, 10s);
    ASSERT_TRUE(session);
    int fd = protocol == "tcp" ? testing::connectTcp(ro.address, session->publicTcpPort)
                               : testing::connectUdp(ro.address, session->publicUdpPort);
    ASSERT_GE(fd, 0);
    if (protocol == "udp") {
      ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
    }
    ASSERT_TRUE(dns.waitAsked("slow-box.test", 10s));
    EXPECT_FALSE(watched.seen->ended.fired());
    w->stop();
    ASSERT_TRUE(watched.seen->ended.waitFor(20s));  // a safety net: the lookup's own limit is a minute
    EXPECT_EQ(watched.outcome(), "lookup slow-box.test: operation was canceled");
    ::close(fd);
    relay.stop();
  }
}

// A probe's 300 ms are its connect's: the name is looked up within the dialer's lookup limit.
TEST(TunnelLookup, AProbesLookupHasTheDialersLookupLimit) {
  FakeNameServer dns;
  dns.answer("game.test", "127.0.0.1");
  testing::TcpService service(testing::TcpService::Mode::echo);
  WatchedLookup watched;
  LocalDialer dialer("game.test", watched.fn(lookupThrough(dns.resolver())), {}, DialerTiming{.lookupTimeout = 7s});
  EXPECT_TRUE(run(dialer.probeTCP(service.port())));
  ASSERT_TRUE(watched.seen->ended.fired());
  std::lock_guard lock(watched.seen->mu);
  EXPECT_EQ(watched.seen->outcome, "found");
  EXPECT_GT(watched.seen->bound, 6s);  // the lookup limit, not the probe's 300 ms
}

}  // namespace
}  // namespace vdft::tunnel
