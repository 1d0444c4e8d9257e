// The NetherNet adapter connects and sends to its server only where the local-target check
// lets it, whatever backend and candidate filter its caller gave: proven against listeners on
// the forbidden addresses in a network of the test's own.
#include <gtest/gtest.h>

#include "nethernet/adapter.hpp"
#include "nethernet/sdp.hpp"
#include "support/nethernet_fixture.hpp"
#include "support/nethernet_stun.hpp"
#include "support/private_network.hpp"

namespace vdft::nethernet {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using test::LogLines;

const std::string kRefused = "local host must resolve to loopback or a private/CGNAT address, got ";

Options optionsFor(const UdpAddr& backend, LogLines& log) {
  Options o;
  o.backend = backend;
  o.advertise = [](const Context&) -> Result<UdpAddr> { return test::kPublic; };
  o.log = [&log](const std::string& l) { log.add(l); };
  o.timing = test::fastTiming();
  return o;
}

test::ParsedResponse join(const Adapter& a) {
  const std::string offer = test::offerSdp();
  return test::parseResponse(test::httpExchange(
      a.tcpAddr().port(),
      "POST /v1/join/abc HTTP/1.1\r\nContent-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer));
}

test::ParsedResponse discovery(const Adapter& a) {
  return test::parseResponse(test::httpExchange(a.tcpAddr().port(), "GET /v1/join HTTP/1.1\r\nHost: relay\r\n\r\n"));
}

#define SKIP_WITHOUT_PRIVATE_NETWORK(why) \
  if (!(why).empty()) GTEST_SKIP() << "no network of the test's own here: " << (why)

TEST(NetherNetTarget, AForbiddenBackendIsNeverDialled) {
  std::string why = vdft::testing::runInPrivateNetwork({"169.254.169.254", "8.8.8.8", "10.0.0.5"}, [] {
    vdft::testing::PortWitness w;
    ASSERT_TRUE(w.ok());
    const auto port = static_cast<unsigned short>(w.port());

    // The control: an allowed backend on the same port is reached, so a dial that slipped past
    // the check below would be seen. Nothing answers there, so the request fails as unavailable.
    {
      LogLines log;
      Options o = optionsFor(UdpAddr(make_address("10.0.0.5"), port), log);
      o.timing.bdsResponseHeader = 50ms;
      auto a = newAdapter(Context{}, std::move(o));
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(discovery(**a).status, 503);
      EXPECT_TRUE(w.tcpReached());
      (*a)->close();
    }

    // Given by the caller as the backend, a forbidden address is refused at every connect,
    // with the refusal as the answer and in the log; nothing reaches it.
    for (const char* text : {"169.254.169.254", "::ffff:169.254.169.254", "8.8.8.8"}) {
      SCOPED_TRACE(text);
      const std::string refusal = kRefused + "\"" + normalizeIp(make_address(text)).to_string() + "\"";
      LogLines log;
      auto a = newAdapter(Context{}, optionsFor(UdpAddr(make_address(text), port), log));
      ASSERT_TRUE(a) << a.error().message();
      auto j = join(**a);
      EXPECT_EQ(j.status, 502);
      EXPECT_EQ(j.body, refusal + "\n");
      auto d = discovery(**a);
      EXPECT_EQ(d.status, 502);
      EXPECT_EQ(d.body, refusal + "\n");
      EXPECT_EQ(log.count("[NetherNet] Signaling failed: " + refusal + " (HTTP 502)"), 2);
      EXPECT_EQ(log.count("BDS unavailable"), 0);  // it was never tried, so it is not down
      EXPECT_EQ((*a)->negotiationCount(), 0u);
      EXPECT_FALSE(w.tcpReached());
      EXPECT_FALSE(w.udpReached());
      (*a)->close();
    }
  });
  SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

TEST(NetherNetTarget, ACandidateTheCheckRefusesIsNeverSentTo) {
  std::string why = vdft::testing::runInPrivateNetwork({"169.254.169.254", "10.0.0.5"}, [] {
    vdft::testing::PortWitness w;
    ASSERT_TRUE(w.ok());
    // The server names the witness as its only candidate, and the caller's filter lets any
    // candidate through: only the check at the send stands between the players and it.
    // The refused case first: the control's datagrams could still be arriving afterwards.
    for (const std::string text : {"169.254.169.254", "10.0.0.5"}) {
      SCOPED_TRACE(text);
      const bool allowed = text == "10.0.0.5";
      test::FakeBds bds;
      bds.onlyCandidate(text, w.port());
      LogLines log;
      Options o = optionsFor(bds.addr(), log);
      o.allowBackend = [](const asio::ip::address&) { return true; };
      auto a = newAdapter(Context{}, std::move(o));
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_EQ(join(**a).status, 200);
      ASSERT_EQ((*a)->negotiationCount(), 1u);

      test::UdpPeer player;
      const int udpPort = (*a)->udpAddr().port();
      player.sendTo(udpPort, test::signedBindingRequest("srvU:plyU", "serverpassword0123456789"));
      ASSERT_TRUE(log.waitFor("[NetherNet] Negotiation #1: authenticated UDP established"));
      player.sendTo(udpPort, "media");
      if (allowed) {
        // The control: the relay's datagrams arrive there (each look waits for its own sentinel).
        bool reached = false;
        for (int i = 0; i < 50 && !reached; ++i) reached = w.udpReached();
        EXPECT_TRUE(reached);
      } else {
        EXPECT_TRUE(test::waitRejected(log, "backend UDP send", 2));
        EXPECT_EQ(log.count(" -> " + text + ":" + std::to_string(w.port()) + " failed: " + kRefused + "\"" + text + "\""),
                  1);
        EXPECT_FALSE(w.udpReached());
      }
      (*a)->close();
    }
  });
  SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

}  // namespace
}  // namespace vdft::nethernet
