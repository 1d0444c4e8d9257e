// The local-target check: every spelling of a forbidden address is refused when it is typed
// and nothing refused is ever connected to or sent to — proven against listeners on those very
// addresses inside a network of the test's own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "support/private_network.hpp"
#include "support/tunnel_fixtures.hpp"
#include "support/tunnel_harness.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/net.hpp"
#include "tunnel/target_check.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using asio::ip::address;
using asio::ip::make_address;
using testing::LogCapture;
using testing::TunnelHarness;
using sim::CapabilityMode;

const std::string kAddressRefused = "local host must resolve to loopback or a private/CGNAT address, got ";
const std::string kNameRefused = "local host must be localhost, a private/CGNAT IP, or a valid local hostname, got ";

// What the system's resolver makes of numeric text ("" when it is no IPv4 address to it).
std::string systemReading(const std::string& text) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) return "";
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
  ::freeaddrinfo(res);
  return v4.to_string();
}

std::string ourReading(const std::string& text) {
  auto v4 = parseIPv4Text(text);
  return v4 ? v4->to_string() : "";
}

TEST(TargetCheck, ReadsIPv4TextAsTheSystemResolverDoes) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"2852039166", "169.254.169.254"},     {"0251.0376.0251.0376", "169.254.169.254"},
      {"0xa9.0xfe.0xa9.0xfe", "169.254.169.254"}, {"169.254.43518", "169.254.169.254"},
      {"0XA9FEA9FE", "169.254.169.254"},     {"169.16689662", "169.254.169.254"},
      {"127.1", "127.0.0.1"},                {"0", "0.0.0.0"},
      {"00000000000000000012.0.0.1", "10.0.0.1"}, {"4294967295", "255.255.255.255"},
      {"1.2.65535", "1.2.255.255"},          {"1.16777215", "1.255.255.255"},
      {"4294967296", ""},                    {"0x1ffffffff", ""},
      {"1.2.65536", ""},                     {"1.16777216", ""},
      {"256.0.0.1", ""},                     {"1.2.3.256", ""},
      {"08", ""},                            {"0x", ""},
      {"0x.1", ""},                          {"1.", ""},
      {".1", ""},                            {"1..2", ""},
      {"1.2.3.4.5", ""},                     {"169.254.169.254.", ""},
      {"+1", ""},                            {"1e3", ""},
      {"", ""},                              {"0xg", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ourReading(text), want) << text;
    EXPECT_EQ(systemReading(text), want) << text << " (the system's resolver)";
  }
  // Everything short that is made of the characters numeric forms use reads the same here
  // as it does to the system's resolver.
  std::mt19937 rng(2024);
  const std::string alphabet = "0123456789xXaAfF.";
  for (int i = 0; i < 200000; ++i) {
    std::string text(1 + rng() % 14, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(ourReading(text), systemReading(text)) << text;
  }
}

struct Refused {
  std::string text, message;
};

// Every spelling the system would take for a forbidden address, refused where it is typed.
std::vector<Refused> refusedSpellings() {
  std::vector<Refused> out;
  for (std::string t : {"169.254.169.254.", "8.8.8.8.", "0.0.0.0.", "100.100.100.200.", "2852039166",
                        "0251.0376.0251.0376", "0xa9.0xfe.0xa9.0xfe", "169.254.43518", "0XA9FEA9FE.", "0", "0x0",
                        "::ffff:169.254.169.254", "::FFFF:A9FE:A9FE", "::ffff:0.0.0.0", "::", "fe80::1",
                        "fe80::1%lo", "fe80::1%1", "FE80::1%eth0", "fd00:ec2::254", "fd00:ec2::254%1"})
    out.push_back({t, kAddressRefused + "\"" + t + "\""});
  for (std::string t : {"[::ffff:169.254.169.254]", "[fe80::1%lo]", "[169.254.169.254.]", "[::]"})
    out.push_back({t, kAddressRefused + "\"" + t.substr(1, t.size() - 2) + "\""});
  // Numeric text the resolver does not take for an address is no host name either.
  for (std::string t : {"10.0.0.300", "1.2.3.4.5", "0x7f.0.0.1.1"}) out.push_back({t, kNameRefused + "\"" + t + "\""});
  // A zoned text whose address is allowed is neither a literal to connect to nor a name; its
  // refusal must not claim the address is forbidden. (Zoned forbidden ones are above.)
  for (std::string t : {"::1%lo", "fd12::1%eth0", "::ffff:10.0.0.5%1", "fd12:3456::1%2"})
    out.push_back({t, kNameRefused + "\"" + t + "\""});
  out.push_back({"[::1%lo]", kNameRefused + "\"::1%lo\""});
  out.push_back({"FD12::1%ETH0.", kNameRefused + "\"fd12::1%eth0\""});
  out.push_back({"169.254.169.254..", kNameRefused + "\"169.254.169.254.\""});
  return out;
}

TEST(TargetCheck, ForbiddenSpellingsAreRefusedWhereTheyAreTyped) {
  for (const auto& c : refusedSpellings()) {
    auto r = normalizePreferred(c.text);
    ASSERT_FALSE(r) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.message);
    auto v = validateLocalHost(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message);
  }
  std::vector<std::pair<std::string, std::string>> accepted = {
      {"127.0.0.1", "127.0.0.1"},  {" LocalHost ", "127.0.0.1"},   {"[::1]", "::1"},
      {"::ffff:10.0.0.5", "10.0.0.5"}, {"[::ffff:10.0.0.5]", "10.0.0.5"}, {"10.0.0.5.", "10.0.0.5"},
      {"012.0.0.5", "10.0.0.5"},   {"2130706433", "127.0.0.1"},    {"0x7f.1.", "127.0.0.1"},
      {"[fd12:3456::1]", "fd12:3456::1"}, {"MyServer.LAN.", "myserver.lan"}, {"localhost.", "localhost"},
      {"web-1", "web-1"},          {"0x7f.lan", "0x7f.lan"},      {"db.10x", "db.10x"},
  };
  for (const auto& [text, want] : accepted) {
    auto r = normalizePreferred(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
}

template <class T>
T runHere(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// Runs a connect here and closes what it made: its error text, or "" when it connected.
std::string connectError(std::function<asio::awaitable<Result<asio::ip::tcp::socket>>()> connect) {
  return runHere([&]() -> asio::awaitable<std::string> {
    auto c = co_await connect();
    if (!c) co_return c.error().message();
    c->close();
    co_return std::string();
  }());
}

std::string dialError(LocalDialer& d, int port) {
  return connectError([&] { return d.dialTCP(port, 2s); });
}

asio::ip::tcp::endpoint tcpAt(const address& ip, int port) {
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

// Sends one datagram to where the dialer says UDP goes, through the check a flow socket uses;
// the error text, or "" when it was sent.
std::string udpSendError(LocalDialer& d, int port) {
  auto target = runHere(d.udpAddr(port));
  if (!target) return target.error().message();
  asio::io_context io;
  asio::ip::udp::socket s(io);
  std::error_code ec;
  if (auto st = connectLocalUDP(s, *target, ec); !st) return st.error().message();
  if (ec) return ec.message();
  s.send(asio::buffer("datagram", 8), 0, ec);
  return ec ? ec.message() : "";
}

unsigned loopbackIndex() { return ::if_nametoindex("lo"); }

// Addresses the tunnel must never reach, put on the loopback interface of the test's own
// network so that a connection to any of them would succeed if it were attempted.
const std::vector<std::string> kForbiddenOnLoopback = {"169.254.169.254", "8.8.8.8", "100.100.100.200", "fe80::1",
                                                       "fd00:ec2::254"};
const std::vector<std::string> kAllowedOnLoopback = {"10.0.0.5", "fd12:3456::1"};

std::vector<std::string> networkAddresses() {
  auto all = kForbiddenOnLoopback;
  all.insert(all.end(), kAllowedOnLoopback.begin(), kAllowedOnLoopback.end());
  return all;
}

address scoped(const std::string& text) {
  auto ip = make_address(text);
  if (ip.is_v6() && ip.to_v6().is_link_local()) {
    auto v6 = ip.to_v6();
    v6.scope_id(loopbackIndex());
    return v6;
  }
  return ip;
}

#define SKIP_WITHOUT_PRIVATE_NETWORK(why) \
  if (!(why).empty()) GTEST_SKIP() << "no network of the test's own here: " << (why)

TEST(TargetCheck, ABodyThatThrowsInThePrivateNetworkFailsItsTestAndNothingElse) {
  std::string why = testing::runInPrivateNetwork({}, [] {});
  SKIP_WITHOUT_PRIVATE_NETWORK(why);
  // Asio's throwing calls in a body must not end the test program from the namespace thread.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      testing::runInPrivateNetwork({}, [] { throw std::runtime_error("bind: address in use"); }),
      "the body in the private network threw: bind: address in use");
}

TEST(TargetCheck, WhatTheCheckStopsIsReachableWithoutIt) {
  // The control for the tests below: in this network every forbidden address answers, so a
  // dial that slipped past the check would be seen.
  std::string why = testing::runInPrivateNetwork(networkAddresses(), [] {
    testing::PortWitness w;
    ASSERT_TRUE(w.ok());
    for (const auto& text : kForbiddenOnLoopback) {
      SCOPED_TRACE(text);
      address ip = scoped(text);
      EXPECT_EQ(connectError([&] { return dialTcpEndpoint(tcpAt(ip, w.port()), 2s); }), "");
      EXPECT_TRUE(w.tcpReached());
      asio::io_context io;
      asio::ip::udp::socket s(io, asio::ip::udp::endpoint(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0));
      s.send_to(asio::buffer("x", 1), asio::ip::udp::endpoint(ip, static_cast<unsigned short>(w.port())));
      EXPECT_TRUE(w.udpReached());
    }
    // The unspecified and the mapped forms reach the local machine too.
    for (const char* text : {"0.0.0.0", "::", "::ffff:169.254.169.254"}) {
      EXPECT_EQ(connectError([&] { return dialTcpEndpoint(tcpAt(make_address(text), w.port()), 2s); }), "") << text;
      EXPECT_TRUE(w.tcpReached()) << text;
    }
    EXPECT_FALSE(w.tcpReached());  // and the witness tells when nothing came
    EXPECT_FALSE(w.udpReached());
  });
  SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

TEST(TargetCheck, NothingRefusedIsConnectedToOrSentTo) {
  std::string why = testing::runInPrivateNetwork(networkAddresses(), [] {
    testing::PortWitness w;
    ASSERT_TRUE(w.ok());
    const int port = w.port();

    // Spellings refused where they are typed: the dialer carries the refusal and says it on
    // every dial and every UDP target, and nothing reaches the port.
    for (const auto& c : refusedSpellings()) {
      SCOPED_TRACE(c.text);
      LocalDialer d(c.text);
      EXPECT_EQ(dialError(d, port), c.message);
      EXPECT_EQ(udpSendError(d, port), c.message);
      EXPECT_FALSE(w.tcpReached());
      EXPECT_FALSE(w.udpReached());
    }

    // Names that resolve to forbidden addresses only.
    auto link = asio::ip::make_address_v6("fe80::1");
    link.scope_id(loopbackIndex());
    std::map<std::string, std::vector<address>> answers = {
        {"meta.lan", {make_address("169.254.169.254")}},
        {"mapped.lan", {make_address("::ffff:169.254.169.254")}},
        {"link.lan", {address(link)}},
        {"public.lan", {make_address("8.8.8.8"), make_address("100.100.100.200")}},
        {"any.lan", {make_address("0.0.0.0"), make_address("::")}},
        {"ec2.lan", {make_address("fd00:ec2::254")}},
    };
    LookupFn lookup = [&](const std::string& host) -> asio::awaitable<Result<std::vector<address>>> {
      co_return answers.at(host);
    };
    for (const auto& [name, ips] : answers) {
      SCOPED_TRACE(name);
      LocalDialer d(name, lookup);
      std::string want = fmt::format("local target \"{}\" did not resolve to a loopback or private/CGNAT address", name);
      EXPECT_EQ(dialError(d, port), want);
      EXPECT_EQ(udpSendError(d, port), want);
      EXPECT_FALSE(w.tcpReached());
      EXPECT_FALSE(w.udpReached());
    }

    // The connects themselves refuse a forbidden address, however it got there.
    for (const auto& text : std::vector<std::string>{"169.254.169.254", "::ffff:169.254.169.254", "8.8.8.8",
                                                     "fe80::1", "0.0.0.0", "::", "fd00:ec2::254"}) {
      SCOPED_TRACE(text);
      address ip = scoped(text);
      EXPECT_EQ(connectError([&] { return dialLocalTCP(ip, port, 2s); }), kAddressRefused + "\"" + ip.to_string() + "\"");
      asio::io_context io;
      asio::ip::udp::socket s(io);
      std::error_code ec;
      auto st = connectLocalUDP(s, asio::ip::udp::endpoint(ip, static_cast<unsigned short>(port)), ec);
      if (st && !ec) s.send(asio::buffer("datagram", 8), 0, ec);  // what a flow does next
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().message(), kAddressRefused + "\"" + ip.to_string() + "\"");
      }
      EXPECT_FALSE(s.is_open());
      EXPECT_FALSE(w.tcpReached());
      EXPECT_FALSE(w.udpReached());
    }

    // What is allowed still arrives, in any of its spellings.
    LookupFn lan = [](const std::string&) -> asio::awaitable<Result<std::vector<address>>> {
      co_return std::vector{make_address("169.254.169.254"), make_address("10.0.0.5")};
    };
    for (std::string text : {"127.0.0.1", "localhost", "[::1]", "2130706433", "0x7f.1.", "::ffff:10.0.0.5",
                             "10.0.0.5.", "012.0.0.5", "[fd12:3456::1]", "MyServer.LAN."}) {
      SCOPED_TRACE(text);
      LocalDialer d(text, lan);
      EXPECT_EQ(dialError(d, port), "");
      EXPECT_TRUE(w.tcpReached());
      EXPECT_EQ(udpSendError(d, port), "");
      EXPECT_TRUE(w.udpReached());
    }
  });
  SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

// Through a running tunnel: a connection and a datagram from the relay for a local host
// spelled "0.0.0.0." are refused with the message, and never reach the service listening on
// the port (a dial to 0.0.0.0 would: it means this machine).
TEST(TargetCheck, ATunnelRefusesARefusedLocalHostInsteadOfDiallingIt) {
  const std::string refusal = kAddressRefused + "\"0.0.0.0.\"";
  {
    testing::TcpService svc(testing::TcpService::Mode::echo);
    LogCapture log;
    TunnelHarness h(CapabilityMode::both, svc.port(), {}, std::make_shared<LocalDialer>("0.0.0.0."));
    int fd = h.connectPublic();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(log.waitFor(fmt::format("connect to local 127.0.0.1:{} failed: {}", svc.port(), refusal), 5s))
        << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_EQ(svc.accepted(), 0);
    ::close(fd);
  }
  {
    testing::UdpEcho echo;
    LogCapture log;
    TunnelHarness h(CapabilityMode::none, echo.port(), {}, std::make_shared<LocalDialer>("0.0.0.0."), "udp");
    int fd = testing::connectUdp(h.cfg.controlHost, h.session.publicUdpPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
    EXPECT_TRUE(log.waitFor(fmt::format("UDP send to local port {} failed: {}", echo.port(), refusal), 5s))
        << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_EQ(echo.received(), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace vdft::tunnel
