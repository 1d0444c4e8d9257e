// Local dialer: normalisation and the allow-list, name lookup and its cache, discovery,
// the failed window and rediscovery.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/tunnel_fixtures.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/runtime.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

TEST(TunnelDialer, NormalizePreferred) {
  struct Case {
    std::string in, out, err;
  };
  std::vector<Case> cases = {
      {"", "", ""},
      {"   ", "", ""},
      {"  localhost ", "127.0.0.1", ""},
      {"LOCALHOST", "127.0.0.1", ""},
      {"[::1]", "::1", ""},
      {"::ffff:10.0.0.5", "10.0.0.5", ""},
      {"MyServer.LAN.", "myserver.lan", ""},
      {"localhost.", "localhost", ""},
      {"nas_box-2", "nas_box-2", ""},
      {"8.8.8.8", "", "local host must resolve to loopback or a private/CGNAT address, got \"8.8.8.8\""},
      {"my server", "", "local host must be localhost, a private/CGNAT IP, or a valid local hostname, got \"my server\""},
      {"-lead.lan", "", "local host must be localhost, a private/CGNAT IP, or a valid local hostname, got \"-lead.lan\""},
      {"a..b", "", "local host must be localhost, a private/CGNAT IP, or a valid local hostname, got \"a..b\""},
      {"Host:8080", "", "local host must be localhost, a private/CGNAT IP, or a valid local hostname, got \"host:8080\""},
      {std::string(254, 'a'), "", "local host must be localhost"},
      {"h\xc3\xa9llo", "", "local host must be localhost"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalizePreferred(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.out);
      EXPECT_TRUE(validateLocalHost(c.in));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
      EXPECT_FALSE(validateLocalHost(c.in));
    }
  }
}

TEST(TunnelDialer, AllowList) {
  for (const char* ip : {"8.8.8.8", "169.254.1.1", "169.254.169.254", "100.100.100.200", "fe80::1", "2001:db8::1",
                         "fd00:ec2::254", "::ffff:169.254.169.254", "::", "0.0.0.0", "224.0.0.1", "100.128.0.1",
                         "172.32.0.1"})
    EXPECT_FALSE(isAllowedLocalIP(make_address(ip))) << ip;
  for (const char* ip : {"100.64.0.1", "172.31.255.255", "192.168.1.20", "fd12:3456::1", "127.0.0.1", "127.8.9.10",
                         "::1", "10.0.0.1", "::ffff:10.0.0.5", "172.16.0.1", "100.127.255.255"})
    EXPECT_TRUE(isAllowedLocalIP(make_address(ip))) << ip;
  EXPECT_TRUE(isMetadataIP(make_address("::ffff:100.100.100.200")));
}

TEST(TunnelDialer, CandidateAddressesFromInterfaces) {
  InterfacesFn ifs = [] {
    std::vector<asio::ip::address> out;
    for (const char* s : {"127.0.0.1", "10.0.0.5", "169.254.1.1", "8.8.8.8", "192.168.1.20", "10.0.0.5", "224.0.0.1",
                          "0.0.0.0", "100.64.0.1", "::1", "fd12::1"})
      out.push_back(make_address(s));
    return out;
  };
  EXPECT_EQ(localIPv4s(ifs), (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "100.64.0.1"}));
}

template <class T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(ioContext(), std::move(a), asio::use_future).get();
}

// Dials and closes; the error text, or "" on success.
std::string dial(LocalDialer& d, int port) {
  return run([&]() -> asio::awaitable<std::string> {
    auto c = co_await d.dialTCP(port, std::chrono::seconds(1));
    if (!c) co_return c.error().message();
    c->close();
    co_return std::string();
  }());
}

TEST(TunnelDialer, NamedHostUsesFirstAllowedAddressAndCachesIt) {
  int lookups = 0;
  std::string asked;
  DialerTiming t;
  t.resolveTtl = 100ms;
  auto d = std::make_shared<LocalDialer>("localhost.", [&](const std::string& host, auto, Signal*) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    ++lookups;
    asked = host;
    co_return Result<std::vector<asio::ip::address>>(std::vector{make_address("8.8.8.8"), make_address("127.0.0.1")});
  }, nullptr, t);
  EXPECT_EQ(d->preferred(), "localhost");
  EXPECT_EQ(d->host(), "localhost");
  EXPECT_TRUE(d->matchesPreferred("LocalHost."));
  EXPECT_FALSE(d->matchesPreferred("127.0.0.1"));
  auto a = d->udpAddrSync(5000);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->address().to_string(), "127.0.0.1");
  EXPECT_EQ(asked, "localhost");
  ASSERT_TRUE(d->udpAddrSync(5000));
  EXPECT_EQ(lookups, 1);  // cached
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(d->udpAddrSync(5000));
  EXPECT_EQ(lookups, 2);
}

TEST(TunnelDialer, NamedHostErrors) {
  auto failing = std::make_shared<LocalDialer>("game.lan", [](const std::string&, auto, Signal*) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    co_return Result<std::vector<asio::ip::address>>(fail("lookup game.lan: no such host"));
  });
  auto r = failing->udpAddrSync(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resolve local target \"game.lan\": lookup game.lan: no such host");

  auto publicOnly = std::make_shared<LocalDialer>("game.lan", [](const std::string&, auto, Signal*) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    co_return Result<std::vector<asio::ip::address>>(std::vector{make_address("1.1.1.1")});
  });
  r = publicOnly->udpAddrSync(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local target \"game.lan\" did not resolve to a loopback or private/CGNAT address");

  auto refused = std::make_shared<LocalDialer>("169.254.169.254");
  EXPECT_EQ(dial(*refused, 80), "local host must resolve to loopback or a private/CGNAT address, got \"169.254.169.254\"");
  EXPECT_EQ(refused->host(), "127.0.0.1");
}

// udpAddrNow must answer exactly when udpAddr would need neither a lookup nor a probe, and
// then answer what udpAddr answers: the worker relies on it to never wait on its reader.
TEST(TunnelDialer, ImmediateUdpAddressNeedsNoLookupOrProbe) {
  int lookups = 0;
  LookupFn lookup = [&](const std::string&, auto, Signal*) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    ++lookups;
    co_return std::vector{make_address("192.168.7.7")};
  };
  auto none = [] { return std::vector<asio::ip::address>{}; };
  int port = testing::unusedPort();

  auto literal = std::make_shared<LocalDialer>("10.0.0.7");
  auto a = literal->udpAddrNow(port);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, asio::ip::udp::endpoint(make_address("10.0.0.7"), port));

  auto refused = std::make_shared<LocalDialer>("8.8.8.8");
  a = refused->udpAddrNow(port);
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_EQ(a->error().message(), refused->udpAddrSync(port).error().message());

  auto named = std::make_shared<LocalDialer>("game.lan", lookup);
  EXPECT_FALSE(named->udpAddrNow(port));  // only a lookup can tell
  EXPECT_EQ(lookups, 0);
  ASSERT_TRUE(named->udpAddrSync(port));
  a = named->udpAddrNow(port);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->address().to_string(), "192.168.7.7");
  EXPECT_EQ(lookups, 1);

  auto discovering = std::make_shared<LocalDialer>("", nullptr, none);
  EXPECT_FALSE(discovering->udpAddrNow(port));  // only a probe can tell
  ASSERT_TRUE(discovering->udpAddrSync(port));  // nothing found: 127.0.0.1, and no probing for a while
  a = discovering->udpAddrNow(port);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, asio::ip::udp::endpoint(make_address("127.0.0.1"), port));

  testing::TcpService svc(testing::TcpService::Mode::echo);
  auto discovered = std::make_shared<LocalDialer>("", nullptr, none);
  EXPECT_FALSE(discovered->udpAddrNow(svc.port()));
  ASSERT_TRUE(discovered->udpAddrSync(svc.port()));
  a = discovered->udpAddrNow(svc.port());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->address().to_string(), "127.0.0.1");
}

TEST(TunnelDialer, FailedDiscoveryWindowAndRediscovery) {
  testing::LogCapture log;
  int discoveries = 0;
  DialerTiming t;
  t.failedWindow = 150ms;
  auto d = std::make_shared<LocalDialer>("", nullptr, [&] {
    ++discoveries;
    return std::vector<asio::ip::address>{};
  }, t);
  int port = testing::unusedPort();

  EXPECT_NE(dial(*d, port), "");
  EXPECT_EQ(discoveries, 1);
  // Within the failed window: straight to 127.0.0.1, no discovery; UDP falls back quietly.
  EXPECT_NE(dial(*d, port), "");
  EXPECT_EQ(discoveries, 1);
  auto u = d->udpAddrSync(port);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->address().to_string(), "127.0.0.1");
  EXPECT_EQ(u->port(), port);
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(dial(*d, port), "");
  EXPECT_EQ(discoveries, 2);
}

TEST(TunnelDialer, DiscoveredAddressDroppedAfterThreeFailures) {
  testing::LogCapture log;
  int discoveries = 0;
  auto d = std::make_shared<LocalDialer>("", nullptr, [&] {
    ++discoveries;
    return std::vector<asio::ip::address>{};
  });
  auto svc = std::make_unique<testing::TcpService>(testing::TcpService::Mode::echo);
  int port = svc->port();
  ASSERT_EQ(dial(*d, port), "");
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(d->host(), "127.0.0.1");
  EXPECT_TRUE(run(d->probeTCP(port)));
  svc.reset();  // the service goes away

  EXPECT_NE(dial(*d, port), "");
  EXPECT_NE(dial(*d, port), "");
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(log.count("unreachable"), 0u);
  EXPECT_NE(dial(*d, port), "");  // third failure: dropped and rediscovered in the same call
  EXPECT_EQ(log.count(fmt::format("local host 127.0.0.1:{} unreachable; rediscovering", port)), 1u);
  EXPECT_EQ(discoveries, 2);
  EXPECT_FALSE(run(d->probeTCP(0)));
}

}  // namespace
}  // namespace vdft::tunnel
