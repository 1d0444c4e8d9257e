// Name lookups of the tunnel transport: the control host's and the local target's lookups
// end within their dial's time limit, a worker's stop abandons its lookup at once, and a
// lookup left hanging by a silent name server holds up no other tunnel.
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
  EXPECT_GE(dns.asked("black.test"), 3);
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

  // The local target is a name too: from the hosts file where it lists localhost (the
  // server is never asked for it), else from the name server.
  const std::string localName = testing::hostsFileHasLocalhost() ? "localhost." : "game.test";
  testing::TcpService echo(testing::TcpService::Mode::echo);
  Config other = configFor("relay-b.test", lookup);
  other.localPort = echo.port();
  other.dialer = std::make_shared<LocalDialer>(localName, lookup);
  auto working = Worker::create(other, patient);
  auto st = working->start();
  ASSERT_TRUE(st) << st.error().message();
  auto session = relay.waitForSession(other.tunnelID, 10s);
  ASSERT_TRUE(session);
  int fd = testing::connectTcp(ro.address, session->publicTcpPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::echoed(fd, "through a named node to a named target"), "through a named node to a named target");
  ::close(fd);
  if (localName == "localhost.") EXPECT_EQ(dns.asked("localhost"), 0);

  EXPECT_EQ(stuckStart.wait_for(0s), std::future_status::timeout);  // still waiting on its name server
  stuck->stop();
  ASSERT_EQ(stuckStart.wait_for(20s), std::future_status::ready);  // a safety net: its limit is a minute
  auto stuckResult = stuckStart.get();
  ASSERT_FALSE(stuckResult);
  EXPECT_EQ(stuckResult.error().message(), "connect to node black.test:9000: worker stopped");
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
  EXPECT_EQ(st.error().message(), "connect to node relay.test:9000: worker stopped");
  EXPECT_EQ(dns.asked("relay.test"), 0);
}

}  // namespace
}  // namespace vdft::tunnel
