// SDP parsing and rewriting, candidate choice, public ingress choice and preset matching.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "base/strings.hpp"
#include "nethernet/adapter.hpp"
#include "nethernet/sdp.hpp"

// Heap bytes asked for by this thread while `gCounting` is set: what parsing a hostile body
// costs, whatever it is kept in.
namespace {
thread_local bool gCounting = false;
thread_local std::size_t gAllocated = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting) gAllocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vdft::nethernet {
namespace {

template <class Fn>
std::size_t heapBytesOf(Fn&& fn) {
  gAllocated = 0;
  gCounting = true;
  fn();
  gCounting = false;
  return gAllocated;
}

const std::string kAnswer =
    "v=0\r\n"
    "o=- 123 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 19132 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 192.168.1.5\r\n"
    "a=ice-ufrag:srvU\r\n"
    "a=ice-pwd:serverpassword0123456789\r\n"
    "a=candidate:1 1 udp 2130706431 192.168.1.5 19132 typ host generation 0\r\n"
    "a=candidate:2 1 UDP 2130706431 10.0.0.2 19133 typ host\r\n"
    "a=candidate:3 1 udp 1694498815 198.51.100.4 19132 typ srflx raddr 0.0.0.0 rport 0\r\n"
    "a=candidate:4 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active\r\n"
    "a=candidate:5 2 udp 2130706430 192.168.1.5 19134 typ host\r\n"
    "a=candidate:6 1 udp 2130706431 fd00::5 19132 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=remote-candidates:1 10.1.1.1 5000\r\n"
    "a=sctp-port:5000\r\n";

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }
UdpAddr ep(const char* s, unsigned short port) { return UdpAddr(ip(s), port); }

TEST(NetherNetSdp, ParsesCredentialsAndUsableHostCandidates) {
  auto sdp = parseSDP(kAnswer);
  ASSERT_TRUE(sdp) << sdp.error().message();
  EXPECT_EQ(sdp->ufrag, "srvU");
  EXPECT_EQ(sdp->password, "serverpassword0123456789");
  // srflx, tcp, component 2 are ignored; the IPv6 host candidate counts.
  std::vector<UdpAddr> want = {ep("192.168.1.5", 19132), ep("10.0.0.2", 19133), ep("fd00::5", 19132)};
  EXPECT_EQ(sdp->candidates, want);
  // Bare line feeds are accepted too.
  std::string lf = kAnswer;
  std::erase(lf, '\r');
  auto sdp2 = parseSDP(lf);
  ASSERT_TRUE(sdp2);
  EXPECT_EQ(sdp2->candidates, want);
}

TEST(NetherNetSdp, RejectsBadOffers) {
  const std::string base = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:ab\r\n"
                           "a=ice-pwd:cdefghijklmnopqrstuvwx\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty", "", "invalid SDP body"},
      {"NUL", base + std::string(1, '\0'), "invalid SDP body"},
      {"too large", base + std::string(kMaxBody, 'x'), "invalid SDP body"},
      {"bare carriage return", "v=0\rm=application 9 UDP x\r\n", "invalid SDP line ending"},
      {"two application sections", base + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "missing or invalid application/ICE credentials"},
      {"audio section", base + "m=audio 9 RTP/AVP 0\r\n", "expected one application media section"},
      {"short media line", "v=0\r\nm=application 9 UDP\r\na=ice-ufrag:ab\r\na=ice-pwd:cd\r\n",
       "expected one application media section"},
      {"no media", "v=0\r\na=ice-ufrag:ab\r\na=ice-pwd:cd\r\n", "missing or invalid application/ICE credentials"},
      {"no password", "v=0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=ice-ufrag:ab\r\n",
       "missing or invalid application/ICE credentials"},
      {"empty ufrag", "v=0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=ice-ufrag:\r\na=ice-pwd:cd\r\n",
       "missing or invalid application/ICE credentials"},
      {"ufrag with colon", "v=0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=ice-ufrag:a:b\r\na=ice-pwd:cd\r\n",
       "missing or invalid application/ICE credentials"},
      {"password with space", "v=0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=ice-ufrag:ab\r\na=ice-pwd:c d\r\n",
       "missing or invalid application/ICE credentials"},
      {"duplicate ufrag", base + "a=ice-ufrag:zz\r\n", "duplicate ICE ufrag"},
      {"duplicate password", base + "a=ice-pwd:zz\r\n", "duplicate ICE password"},
  };
  for (const auto& c : cases) {
    auto r = parseSDP(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Only TCP or non-host candidates: parses, with no usable candidate.
  auto r = parseSDP(base + "a=candidate:1 1 tcp 1 10.0.0.1 9 typ host\r\na=candidate:2 1 udp 1 10.0.0.1 9 typ relay\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->candidates.empty());
}

TEST(NetherNetSdp, RewriteReplacesEveryAddress) {
  auto sdp = parseSDP(kAnswer);
  ASSERT_TRUE(sdp);
  std::string out = sdp->rewrite(ep("203.0.113.7", 40123));
  const std::string want =
      "v=0\r\n"
      "o=- 123 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "m=application 40123 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 203.0.113.7\r\n"
      "a=ice-ufrag:srvU\r\n"
      "a=ice-pwd:serverpassword0123456789\r\n"
      "a=sctp-port:5000\r\n"
      "a=candidate:veldrift 1 UDP 2130706431 203.0.113.7 40123 typ host\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(out, want);
  // The rewritten body parses back to the single new candidate.
  auto again = parseSDP(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->candidates, std::vector<UdpAddr>{ep("203.0.113.7", 40123)});

  std::string v6 = sdp->rewrite(ep("2001:db8::7", 5));
  EXPECT_NE(v6.find("c=IN IP6 2001:db8::7\r\n"), std::string::npos);
  EXPECT_NE(v6.find("a=candidate:veldrift 1 UDP 2130706431 2001:db8::7 5 typ host\r\n"), std::string::npos);
  // An IPv4-mapped address is written in its IPv4 form.
  std::string mapped = sdp->rewrite(ep("::ffff:203.0.113.9", 6));
  EXPECT_NE(mapped.find("c=IN IP4 203.0.113.9\r\n"), std::string::npos);
}

// A body of nothing but line feeds (or of lines that each grow in the rewrite) is read in
// place: it used to become one string per line, 8 MB for a 256 KiB body.
TEST(NetherNetSdp, HostileLineCountsCostAboutTheBodyItself) {
  const std::string head = "v=0\nm=application 9 UDP/DTLS/SCTP x\na=ice-ufrag:ab\na=ice-pwd:cd\n";
  std::string feeds = head + std::string(kMaxBody - head.size(), '\n');
  Result<Sdp> sdp = fail("unparsed");
  std::size_t cost = heapBytesOf([&] { sdp = parseSDP(feeds); });
  ASSERT_TRUE(sdp) << sdp.error().message();
  EXPECT_LE(cost, kMaxBody + 4096);
  // Empty lines never reached the output: the rewrite is the same as without them.
  auto plain = parseSDP(head);
  ASSERT_TRUE(plain);
  EXPECT_EQ(sdp->rewrite(ep("203.0.113.7", 4)), plain->rewrite(ep("203.0.113.7", 4)));

  // 87,000 bare "c=" lines: each becomes a whole IPv6 connection line; past the limit the
  // rewrite stops growing (its result is refused either way).
  std::string grows = head;
  while (grows.size() + 3 <= kMaxBody) grows += "c=\n";
  sdp = parseSDP(grows);
  ASSERT_TRUE(sdp) << sdp.error().message();
  std::string out;
  cost = heapBytesOf([&] { out = sdp->rewrite(ep("2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 65535)); });
  EXPECT_GT(out.size(), kMaxBody);
  EXPECT_LE(out.size(), kMaxBody + 256);
  EXPECT_LE(cost, 2 * kMaxBody);
}

TEST(NetherNetSdp, BackendCandidateChoice) {
  const std::string body = "v=0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=ice-ufrag:ab\r\na=ice-pwd:cd\r\n"
                           "a=candidate:1 1 udp 1 192.168.1.5 19132 typ host\r\n"
                           "a=candidate:2 1 udp 1 10.0.0.2 19133 typ host\r\n";
  auto sdp = parseSDP(body);
  ASSERT_TRUE(sdp);
  AllowFunc all = [](const asio::ip::address&) { return true; };
  auto c = sdp->backendCandidate(ip("10.0.0.2"), all);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ep("10.0.0.2", 19133));
  c = sdp->backendCandidate(ip("172.16.0.9"), all);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ep("192.168.1.5", 19132));
  // The allow function is honoured even for the first candidate.
  AllowFunc onlyTen = [](const asio::ip::address& a) { return a.to_string().starts_with("10."); };
  c = sdp->backendCandidate(ip("172.16.0.9"), onlyTen);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ep("10.0.0.2", 19133));

  auto v6only = parseSDP("v=0\r\nm=application 9 UDP/DTLS/SCTP x\r\na=ice-ufrag:ab\r\na=ice-pwd:cd\r\n"
                         "a=candidate:1 1 udp 1 fd00::1 19132 typ host\r\n");
  ASSERT_TRUE(v6only);
  c = v6only->backendCandidate(ip("10.0.0.2"), all);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "BDS supplied no reachable permitted UDP host candidate");
  c = v6only->backendCandidate(ip("fd00::9"), all);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ep("fd00::1", 19132));
}

TEST(NetherNetResolve, PicksFirstUsableIPv4) {
  auto r = pickPublic({ip("2001:db8::1"), ip("203.0.113.5"), ip("198.51.100.1")}, 19132);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ep("203.0.113.5", 19132));
  r = pickPublic({ip("198.51.100.1"), ip("2001:db8::1")}, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ep("198.51.100.1", 7));
  // Unusable kinds are skipped; an IPv6 address serves when no IPv4 remains.
  r = pickPublic({ip("127.0.0.1"), ip("0.0.0.0"), ip("224.0.0.1"), ip("169.254.1.1"), ip("fe80::1"), ip("2001:db8::1")},
                 9);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ep("2001:db8::1", 9));
  r = pickPublic({ip("127.0.0.1"), ip("::1"), ip("::"), ip("ff02::1")}, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection_host has no usable UDP ingress IP");
}

TEST(NetherNetResolve, ResolvePublicArguments) {
  Context ctx;
  for (auto [host, port] : std::vector<std::pair<std::string, int>>{{"", 1}, {"  ", 5}, {"relay", 0}, {"relay", 65536}}) {
    auto r = resolvePublic(ctx, host, port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection_host and remote_port are required");
  }
  // Loopback is refused by design; a literal needs no DNS.
  auto r = resolvePublic(ctx, "127.0.0.1", 19132);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection_host has no usable UDP ingress IP");
  r = resolvePublic(ctx, " 203.0.113.8 ", 19132);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, ep("203.0.113.8", 19132));
}

TEST(NetherNetMatches, PresetIdsAndSlug) {
  EXPECT_TRUE(matches("D93E3E08-7D17-4AD5-9AC8-C9986E306E44", "", ""));
  EXPECT_TRUE(matches("", " d93e3e08-7d17-4ad5-9ac8-c9986e306e44 ", ""));
  EXPECT_TRUE(matches("", "", "Minecraft-Bedrock-NetherNet "));
  EXPECT_FALSE(matches("", "", "minecraft-bedrock"));
  EXPECT_FALSE(matches("d93e3e08", "", "minecraft-java"));
}

}  // namespace
}  // namespace vdft::nethernet
