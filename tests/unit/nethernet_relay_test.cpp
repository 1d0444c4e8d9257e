// The NetherNet adapter's UDP relay: negotiations published by real joins, then player
// flows authenticated by ICE checks and relayed to and from a fake Bedrock server.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <thread>

#include "nethernet/adapter.hpp"
#include "nethernet/sdp.hpp"
#include "support/nethernet_fixture.hpp"
#include "support/nethernet_stun.hpp"

namespace vdft::nethernet {
namespace {

using namespace std::chrono_literals;
using test::FakeBds;
using test::fastTiming;
using test::Harness;
using test::kPublic;
using test::LogLines;
using test::offerSdp;
using test::UdpPeer;
using test::waitRejected;

TEST(NetherNetRelay, JoinRewritesBothBodiesAndRelaysAuthenticatedUdp) {
  FakeBds bds;
  Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  EXPECT_TRUE(h.log.waitFor("[NetherNet] Experimental adapter started"));

  auto res = h.join(offerSdp(), "Digest: sha-256=abc\r\nContent-Language: en\r\nX-Custom: keep\r\n"
                                "Connection: X-Drop\r\nX-Drop: 1\r\n");
  ASSERT_EQ(res.status, 200) << res.body;
  // The player sees the relay's public address as the server's only candidate.
  EXPECT_EQ(res.body, "v=0\r\no=- 9 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                      "m=application 40000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 203.0.113.7\r\n"
                      "a=ice-ufrag:srvU\r\na=ice-pwd:serverpassword0123456789\r\n"
                      "a=candidate:veldrift 1 UDP 2130706431 203.0.113.7 40000 typ host\r\n"
                      "a=end-of-candidates\r\n");
  EXPECT_EQ(res.header("X-Bds"), "yes");
  EXPECT_EQ(res.header("Content-Type"), "application/sdp");
  EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_FALSE(res.has("Content-Encoding"));

  // The server sees the adapter's bridge socket as the player's only candidate.
  auto seen = bds.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/join/abc");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(bds.port()));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/sdp");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[0].header("Connection"), "close");
  EXPECT_EQ(seen[0].header("X-Custom"), "keep");
  EXPECT_FALSE(seen[0].has("Digest"));
  EXPECT_FALSE(seen[0].has("Content-Language"));
  EXPECT_FALSE(seen[0].has("X-Drop"));
  auto offer = parseSDP(seen[0].body);
  ASSERT_TRUE(offer) << seen[0].body;
  ASSERT_EQ(offer->candidates.size(), 1u);
  const int bridgePort = offer->candidates[0].port();
  EXPECT_EQ(offer->candidates[0].address().to_string(), "127.0.0.1");
  EXPECT_NE(seen[0].body.find("m=application " + std::to_string(bridgePort) + " UDP/DTLS/SCTP"), std::string::npos);
  EXPECT_NE(seen[0].body.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);
  EXPECT_EQ(offer->ufrag, "plyU");

  EXPECT_EQ(h.log.count("[NetherNet] HTTP POST endpoint=join, query=false, body=" +
                        std::to_string(offerSdp().size()) + "B"),
            1);
  EXPECT_EQ(h.log.count("[NetherNet] BDS endpoint=join returned HTTP 200"), 1);
  EXPECT_EQ(h.log.count("[NetherNet] Negotiation #1 routed through 203.0.113.7:40000; internal UDP port " +
                        std::to_string(bds.port()) + ", backend=127.0.0.1, bridge port=" +
                        std::to_string(bridgePort) + "; awaiting authenticated UDP"),
            1);
  EXPECT_EQ(h.adapter->negotiationCount(), 1u);

  UdpPeer player, stranger;
  // Nothing passes before the flow is authenticated, in either direction.
  player.sendTo(h.udpPort(), "early media");
  bds.udp().sendTo(bridgePort, "too early");
  EXPECT_FALSE(bds.udp().receive(200ms));
  EXPECT_FALSE(player.receive(100ms));

  // A check with the right USERNAME but the wrong key, and one for unknown credentials.
  player.sendTo(h.udpPort(), test::signedBindingRequest("srvU:plyU", "wrong-password"));
  player.sendTo(h.udpPort(), test::signedBindingRequest("other:plyU", "serverpassword0123456789"));
  player.sendTo(h.udpPort(), test::signedBindingRequest("srvU:other", "serverpassword0123456789"));
  EXPECT_FALSE(bds.udp().receive(200ms));
  EXPECT_EQ(h.adapter->routeCount(), 0u);

  // The authenticated check binds the flow and reaches the server from the bridge socket.
  auto check = test::signedBindingRequest("srvU:plyU", "serverpassword0123456789");
  player.sendTo(h.udpPort(), check);
  auto got = bds.udp().receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, std::string(check.begin(), check.end()));
  EXPECT_EQ(got->fromPort, bridgePort);
  EXPECT_TRUE(h.log.waitFor("[NetherNet] Negotiation #1: authenticated UDP established"));

  auto response = test::stunMessage(0x0101, {});
  bds.udp().sendTo(bridgePort, response);
  auto back = player.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, std::string(response.begin(), response.end()));
  EXPECT_EQ(back->fromPort, h.udpPort());

  // Media both ways.
  player.sendTo(h.udpPort(), "hello bds");
  got = bds.udp().receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "hello bds");
  bds.udp().sendTo(bridgePort, "hello player");
  back = player.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "hello player");

  // Datagrams from a source the server did not name are ignored.
  UdpPeer impostor;
  impostor.sendTo(bridgePort, "spoofed");
  EXPECT_FALSE(player.receive(150ms));

  // Media from any other flow is not relayed, nor is a non-STUN datagram with a low first byte.
  stranger.sendTo(h.udpPort(), "stranger");
  player.sendTo(h.udpPort(), std::string("\x01junk-that-is-not-stun", 22));
  EXPECT_FALSE(bds.udp().receive(200ms));

  // Each sweep reports the rejections since the one before; together they add up.
  EXPECT_TRUE(waitRejected(h.log, "unassociated", 2));
  EXPECT_TRUE(waitRejected(h.log, "invalid integrity", 1));
  EXPECT_TRUE(waitRejected(h.log, "unknown ICE", 2));
  EXPECT_TRUE(waitRejected(h.log, "invalid STUN", 1));
  EXPECT_TRUE(h.log.waitFor("[NetherNet] Negotiation #1: data in/out=1/1 packets (STUN excluded)"));
  EXPECT_EQ(h.log.count("authenticated UDP established"), 1);

  // The flow moves to a new local port: its next authenticated check rebinds it.
  UdpPeer moved;
  moved.sendTo(h.udpPort(), check);
  ASSERT_TRUE(bds.udp().receive());
  bds.udp().sendTo(bridgePort, "to the new source");
  back = moved.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "to the new source");
  EXPECT_FALSE(player.receive(100ms));
  player.sendTo(h.udpPort(), "old source");
  EXPECT_FALSE(bds.udp().receive(200ms));
  EXPECT_EQ(h.adapter->routeCount(), 1u);
  EXPECT_EQ(h.log.count("authenticated UDP established"), 1);
}

TEST(NetherNetRelay, FailedSendToBdsIsCountedAndLoggedOnce) {
  FakeBds bds;
  bds.broadcastCandidate = true;
  LogLines log;
  Options o;
  o.backend = bds.addr();
  o.advertise = [](const Context&) -> Result<UdpAddr> { return kPublic; };
  o.allowBackend = [](const asio::ip::address&) { return true; };
  o.log = [&](const std::string& l) { log.add(l); };
  o.timing = fastTiming();
  auto a = newAdapter(Context{}, o);
  ASSERT_TRUE(a);
  const std::string offer = offerSdp();
  auto r = test::parseResponse(test::httpExchange(
      (*a)->tcpAddr().port(),
      "POST /v1/join/abc HTTP/1.1\r\nContent-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer));
  ASSERT_EQ(r.status, 200);
  // The broadcast address is no local target: every send to it is refused (as the system
  // would refuse it too, without SO_BROADCAST).
  UdpPeer player;
  const int udpPort = (*a)->udpAddr().port();
  player.sendTo(udpPort, test::signedBindingRequest("srvU:plyU", "serverpassword0123456789"));
  ASSERT_TRUE(log.waitFor("[NetherNet] Negotiation #1: authenticated UDP established"));
  player.sendTo(udpPort, "media");
  EXPECT_TRUE(waitRejected(log, "backend UDP send", 2));
  EXPECT_EQ(log.count("[NetherNet] Negotiation #1: backend UDP send 0.0.0.0:"), 1);
  EXPECT_EQ(log.count(" -> 255.255.255.255:9 failed: "), 1);
  (*a)->close();
}

TEST(NetherNetRelay, NegotiationAndFlowLimits) {
  // 2,048 negotiation sockets and 1,025 player sockets.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096) GTEST_SKIP() << "needs 4096 open files";
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  FakeBds bds;
  bds.uniqueUfrags = true;
  Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  const std::string offer = offerSdp();
  for (std::size_t i = 0; i < kMaxRoutes + 1; ++i) ASSERT_EQ(h.join(offer).status, 200) << i;

  // Every negotiation but the last gets its flow; the 1,025th flow is refused.
  std::vector<std::unique_ptr<UdpPeer>> players;
  for (std::size_t i = 1; i <= kMaxRoutes + 1; ++i) {
    players.push_back(std::make_unique<UdpPeer>());
    players.back()->sendTo(h.udpPort(), test::signedBindingRequest("srv" + std::to_string(i) + ":plyU",
                                                                   "serverpassword0123456789"));
    // Let the relay keep up so no check is lost to a full socket buffer.
    if (i % 32 == 0 || i == kMaxRoutes) {
      for (int w = 0; w < 400 && h.adapter->routeCount() < i; ++w) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(h.adapter->routeCount(), i);
    }
  }
  EXPECT_TRUE(waitRejected(h.log, "session limit", 1));
  EXPECT_EQ(h.adapter->routeCount(), kMaxRoutes);
  // A bound negotiation may still move its flow to a new source at the limit; its old
  // source is then unbound.
  UdpPeer moved;
  moved.sendTo(h.udpPort(), test::signedBindingRequest("srv1:plyU", "serverpassword0123456789"));
  std::this_thread::sleep_for(50ms);
  players[0]->sendTo(h.udpPort(), "media from the old source");
  EXPECT_TRUE(waitRejected(h.log, "unassociated", 1));
  EXPECT_TRUE(waitRejected(h.log, "session limit", 1));
  EXPECT_EQ(h.adapter->routeCount(), kMaxRoutes);

  // 2,048 negotiations at most, published or reserved.
  for (std::size_t i = kMaxRoutes + 1; i < kMaxNegotiations; ++i) ASSERT_EQ(h.join(offer).status, 200) << i;
  EXPECT_EQ(h.adapter->negotiationCount(), kMaxNegotiations);
  auto r = h.join(offer);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "NetherNet negotiation unavailable\n");
}

TEST(NetherNetRelay, IdleNegotiationExpires) {
  FakeBds bds;
  Timing t = fastTiming();
  t.idleExpiry = 300ms;
  Harness h(bds.addr(), t);
  ASSERT_TRUE(h.adapter);
  ASSERT_EQ(h.join(offerSdp()).status, 200);
  EXPECT_EQ(h.adapter->negotiationCount(), 1u);
  EXPECT_TRUE(h.log.waitFor("[NetherNet] Negotiation #1 expired; data in/out=0/0 packets (STUN excluded)"));
  EXPECT_EQ(h.adapter->negotiationCount(), 0u);
  // Its credentials no longer authenticate anything.
  UdpPeer player;
  player.sendTo(h.udpPort(), test::signedBindingRequest("srvU:plyU", "serverpassword0123456789"));
  EXPECT_FALSE(bds.udp().receive(200ms));
  EXPECT_TRUE(waitRejected(h.log, "unknown ICE", 1));
}

// A task of the adapter that ends by an exception (here its log sink fails on the sweep's
// report) is said once and closes the adapter, instead of leaving it half running: without
// the sweep no negotiation would ever expire.
TEST(NetherNetRelay, ATaskThatThrowsClosesTheAdapterSayingWhy) {
  LogLines log;
  Options o;
  o.backend = UdpAddr(asio::ip::make_address("127.0.0.1"), 19132);
  o.advertise = [](const Context&) -> Result<UdpAddr> { return kPublic; };
  o.log = [&log](const std::string& l) {
    if (l.find("UDP rejected:") != std::string::npos) throw std::runtime_error("log sink full");
    log.add(l);
  };
  o.timing = fastTiming();
  auto a = newAdapter(Context{}, std::move(o));
  ASSERT_TRUE(a) << a.error().message();
  UdpPeer stranger;
  stranger.sendTo((*a)->udpAddr().port(), "stranger");  // rejected, and reported by the next sweep
  EXPECT_TRUE(log.waitFor("[NetherNet] Internal error in the sweep: log sink full; closing"));
  EXPECT_TRUE(log.waitFor("[NetherNet] Experimental adapter stopped; sessions released"));
  EXPECT_TRUE((*a)->closed());
  EXPECT_FALSE((*a)->retain());
  EXPECT_EQ(log.count("Internal error"), 1);
}

}  // namespace
}  // namespace vdft::nethernet
