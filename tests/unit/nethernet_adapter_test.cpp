// The NetherNet adapter end to end on loopback: signaling through real TCP connections to
// a fake Bedrock server, and the authenticated UDP relay between a player and that server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "nethernet/adapter.hpp"
#include "nethernet/sdp.hpp"
#include "support/nethernet_net.hpp"
#include "support/nethernet_stun.hpp"

namespace vdft::nethernet {
namespace {

using namespace std::chrono_literals;
using test::LogLines;
using test::UdpPeer;

const UdpAddr kPublic(asio::ip::make_address("203.0.113.7"), 40000);

std::string offerSdp(const std::string& ufrag = "plyU") {
  return "v=0\r\n"
         "o=- 1 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "m=application 50000 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 198.51.100.20\r\n"
         "a=ice-ufrag:" + ufrag + "\r\n"
         "a=ice-pwd:playerpassword0123456789\r\n"
         "a=candidate:1 1 udp 2130706431 198.51.100.20 50000 typ host\r\n"
         "a=end-of-candidates\r\n";
}

std::string answerSdp(int udpPort, const std::string& ufrag = "srvU") {
  return "v=0\r\n"
         "o=- 9 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "m=application " + std::to_string(udpPort) + " UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 127.0.0.1\r\n"
         "a=ice-ufrag:" + ufrag + "\r\n"
         "a=ice-pwd:serverpassword0123456789\r\n"
         "a=candidate:1 1 udp 2130706431 192.168.77.1 " + std::to_string(udpPort) + " typ host\r\n"
         "a=candidate:2 1 udp 2130706431 127.0.0.1 " + std::to_string(udpPort) + " typ host\r\n";
}

std::string gzipped(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(data.size() + 128, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A stand-in for the Bedrock server: HTTP signaling and a UDP socket on the same port.
class FakeBds {
 public:
  struct Seen {
    std::string method, path, body, host;
    httplib::Headers headers;
    std::string header(const std::string& n) const {
      auto it = headers.find(n);
      return it == headers.end() ? "" : it->second;
    }
    bool has(const std::string& n) const { return headers.find(n) != headers.end(); }
  };

  explicit FakeBds(int port = 0) { start(port); }
  ~FakeBds() { stop(); }

  void start(int port) {
    server_ = std::make_unique<httplib::Server>();
    server_->Post(R"(/v1/join/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_->Get(R"(/v1/join)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(2ms);
    if (!udp_) udp_ = std::make_unique<UdpPeer>(port_);
  }

  void stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  int port() const { return port_; }
  UdpPeer& udp() { return *udp_; }
  UdpAddr addr() const { return UdpAddr(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)); }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // How the next requests are answered.
  std::atomic<int> joinStatus{200};
  std::atomic<bool> gzipDiscovery{false};
  std::atomic<bool> garbageAnswer{false};
  std::atomic<bool> foreignCandidateOnly{false};
  std::atomic<bool> uniqueUfrags{false};
  std::atomic<bool> broadcastCandidate{false};  // a candidate no datagram can be sent to  // "srv1", "srv2", ... instead of answerUfrag
  std::string answerUfrag = "srvU";

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Host"), req.headers});
    }
    res.set_header("X-Bds", "yes");
    if (req.method == "GET") {
      std::string body = R"({"servers":[{"name":"local"}]})";
      if (gzipDiscovery) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzipped(body), "application/json");
      } else {
        res.set_content(body, "application/json");
      }
      return;
    }
    res.status = joinStatus;
    if (res.status != 200) {
      res.set_content("no such world\n", "text/plain");
      return;
    }
    std::string answer = answerSdp(port_, uniqueUfrags ? "srv" + std::to_string(++joins_) : answerUfrag);
    if (foreignCandidateOnly) answer = answer.substr(0, answer.find("a=candidate:2"));
    if (broadcastCandidate) {
      answer = answer.substr(0, answer.find("a=candidate:")) + "a=candidate:1 1 udp 1 255.255.255.255 9 typ host\r\n";
    }
    res.set_content(garbageAnswer ? "not sdp" : answer, "application/sdp");
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::unique_ptr<UdpPeer> udp_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> joins_{0};
};

Timing fastTiming() {
  Timing t;
  t.exchange = 5s;
  t.busyWrite = 1s;
  t.drain = 50ms;
  t.bdsConnect = 1s;
  t.bdsResponseHeader = 3s;
  t.bdsRequest = 4s;
  t.signalTimeout = 4s;
  t.sweepEvery = 50ms;
  t.idleExpiry = 60s;
  return t;
}

struct Harness {
  explicit Harness(UdpAddr backend, Timing timing = fastTiming()) {
    Options o;
    o.backend = backend;
    o.advertise = [](const Context&) -> Result<UdpAddr> { return kPublic; };
    o.log = [this](const std::string& l) { log.add(l); };
    o.timing = timing;
    auto a = newAdapter(Context{}, std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    if (a) adapter = *a;
  }
  ~Harness() {
    if (adapter) adapter->close();
  }
  int tcpPort() const { return adapter->tcpAddr().port(); }
  int udpPort() const { return adapter->udpAddr().port(); }
  std::string request(const std::string& raw) { return test::httpExchange(tcpPort(), raw); }
  test::ParsedResponse join(const std::string& sdp, const std::string& extraHeaders = "") {
    return test::parseResponse(request("POST /v1/join/abc HTTP/1.1\r\nHost: relay.example:40000\r\n"
                                       "Content-Type: application/sdp\r\nContent-Length: " +
                                       std::to_string(sdp.size()) + "\r\n" + extraHeaders + "\r\n" + sdp));
  }

  LogLines log;
  std::shared_ptr<Adapter> adapter;
};

// The sum of "UDP rejected: <reason>=<n>" lines reaches exactly `want` within the limit.
bool waitRejected(const LogLines& log, const std::string& reason, int want) {
  const std::string prefix = "[NetherNet] UDP rejected: " + reason + "=";
  int total = 0;
  for (int i = 0; i < 200; ++i) {
    total = 0;
    for (const auto& l : log.lines()) {
      if (l.starts_with(prefix)) total += std::stoi(l.substr(prefix.size()));
    }
    if (total >= want) break;
    std::this_thread::sleep_for(10ms);
  }
  // Let one more sweep pass so an over-count would show.
  std::this_thread::sleep_for(120ms);
  total = 0;
  for (const auto& l : log.lines()) {
    if (l.starts_with(prefix)) total += std::stoi(l.substr(prefix.size()));
  }
  EXPECT_EQ(total, want) << reason;
  return total == want;
}

TEST(NetherNetAdapter, JoinRewritesBothBodiesAndRelaysAuthenticatedUdp) {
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

TEST(NetherNetAdapter, SignalingEndpointsAndErrors) {
  FakeBds bds;
  Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string offer = offerSdp();
  std::vector<Case> cases = {
      {"empty join id", "POST /v1/join/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404,
       "unknown NetherNet signaling endpoint\n"},
      {"nested join id", "POST /v1/join/a/b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404,
       "unknown NetherNet signaling endpoint\n"},
      {"dot-dot id", "POST /v1/join/.. HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404,
       "unknown NetherNet signaling endpoint\n"},
      {"escaped slash", "POST /v1/join/a%2Fb HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404,
       "unknown NetherNet signaling endpoint\n"},
      {"GET of a join", "GET /v1/join/abc HTTP/1.1\r\n\r\n", 404, "unknown NetherNet signaling endpoint\n"},
      {"other path", "GET /admin HTTP/1.1\r\n\r\n", 404, "unknown NetherNet signaling endpoint\n"},
      {"join without body", "POST /v1/join/abc HTTP/1.1\r\n\r\n", 400, "SDP requires Content-Length\n"},
      {"short body", "POST /v1/join/abc HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", 400, "incomplete HTTP body\n"},
      {"bare line feed", "GET /v1/join HTTP/1.1\nHost: x\r\n\r\n", 400, "invalid HTTP framing\n"},
      {"two Host lines", "GET /v1/join HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "duplicate or malformed HTTP header\n"},
      {"chunked", "POST /v1/join/abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
       "chunked requests and Expect are unsupported\n"},
      {"expect", "POST /v1/join/abc HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", 400,
       "chunked requests and Expect are unsupported\n"},
      {"body too large", "POST /v1/join/abc HTTP/1.1\r\nContent-Length: 262145\r\n\r\n", 413, "HTTP body too large\n"},
      {"headers too large", "GET /v1/join HTTP/1.1\r\nX-A: " + std::string(33000, 'a') + "\r\n\r\n", 431,
       "HTTP headers too large\n"},
      {"bad offer", "POST /v1/join/abc HTTP/1.1\r\nContent-Length: 7\r\n\r\nnot sdp", 400,
       "missing or invalid application/ICE credentials\n"},
      {"HTTP/2", "GET /v1/join HTTP/2.0\r\n\r\n", 400, "unsupported HTTP request\n"},
  };
  for (const auto& c : cases) {
    auto r = test::parseResponse(h.request(c.request));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
  }
  EXPECT_EQ(h.log.count("[NetherNet] Signaling failed: unknown NetherNet signaling endpoint (HTTP 404)"), 6);
  EXPECT_EQ(h.log.count("[NetherNet] Signaling failed: HTTP headers too large (HTTP 431)"), 1);
  EXPECT_TRUE(bds.seen().empty()) << "a rejected request reached the BDS";

  // A TLS client hello is closed without an answer and logged once per connection.
  EXPECT_EQ(h.request(std::string("\x16\x03\x01\x00\x05hello", 10)), "");
  EXPECT_EQ(h.request(std::string("\x16\x03\x03\x00\x01x", 6)), "");
  EXPECT_EQ(h.log.count("[NetherNet] TLS/HTTPS probe closed; HTTP signaling remains available"), 2);

  // Discovery is passed through, headers filtered; a gzip answer comes back decoded.
  auto d = test::parseResponse(h.request("GET /v1/join?lang=en HTTP/1.1\r\nHost: relay\r\nAccept-Encoding: gzip\r\n\r\n"));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, R"({"servers":[{"name":"local"}]})");
  EXPECT_EQ(d.header("X-Bds"), "yes");
  EXPECT_TRUE(h.log.waitFor("[NetherNet] HTTP GET endpoint=discovery, query=true, body=0B"));
  bds.gzipDiscovery = true;
  d = test::parseResponse(h.request("GET /v1/join HTTP/1.1\r\nHost: relay\r\n\r\n"));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, R"({"servers":[{"name":"local"}]})");
  EXPECT_EQ(d.header("Content-Length"), std::to_string(d.body.size()));
  EXPECT_FALSE(d.has("Content-Encoding"));
  auto seen = bds.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[0].path, "/v1/join");

  // A join the server refuses is passed back as it is; nothing is published.
  bds.joinStatus = 404;
  auto j = h.join(offer);
  EXPECT_EQ(j.status, 404);
  EXPECT_EQ(j.body, "no such world\n");
  EXPECT_EQ(h.adapter->negotiationCount(), 0u);

  // An answer that is not SDP is a 502 and releases the reserved socket.
  bds.joinStatus = 200;
  bds.garbageAnswer = true;
  j = h.join(offer);
  EXPECT_EQ(j.status, 502);
  EXPECT_EQ(j.body, "invalid BDS SDP answer\n");
  EXPECT_EQ(h.adapter->negotiationCount(), 0u);

  // The same server credentials twice: the second publish fails.
  bds.garbageAnswer = false;
  EXPECT_EQ(h.join(offer).status, 200);
  j = h.join(offerSdp("ply2"));
  EXPECT_EQ(j.status, 502);
  EXPECT_EQ(j.body, "duplicate server ICE credentials\n");
  EXPECT_EQ(h.adapter->negotiationCount(), 1u);
}

TEST(NetherNetAdapter, JoinFailuresAfterTheBdsAnswered) {
  FakeBds bds;
  std::atomic<int> advertiseCalls{0};
  std::atomic<bool> advertiseFails{false};
  LogLines log;
  Options o;
  o.backend = bds.addr();
  o.advertise = [&](const Context& ctx) -> Result<UdpAddr> {
    ++advertiseCalls;
    if (ctx.done()) return fail("expired");
    if (advertiseFails) return fail("lookup relay: no such host");
    return kPublic;
  };
  o.log = [&](const std::string& l) { log.add(l); };
  o.timing = fastTiming();
  auto a = newAdapter(Context{}, o);
  ASSERT_TRUE(a);
  EXPECT_EQ(advertiseCalls, 1);
  auto join = [&](const std::string& offer) {
    return test::parseResponse(test::httpExchange((*a)->tcpAddr().port(),
                                                  "POST /v1/join/abc HTTP/1.1\r\nContent-Length: " +
                                                      std::to_string(offer.size()) + "\r\n\r\n" + offer));
  };

  // The server names only a host the allow function refuses (by default: not the backend IP).
  bds.foreignCandidateOnly = true;
  auto r = join(offerSdp());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "BDS supplied no reachable permitted UDP host candidate\n");
  EXPECT_EQ(log.count("[NetherNet] Signaling failed: BDS supplied no reachable permitted UDP host candidate (HTTP 502)"),
            1);

  // The public ingress cannot be resolved at answer time.
  bds.foreignCandidateOnly = false;
  advertiseFails = true;
  r = join(offerSdp());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "cannot resolve public UDP ingress\n");
  EXPECT_EQ(advertiseCalls, 2);
  EXPECT_EQ((*a)->negotiationCount(), 0u);

  // Nothing was left reserved: a join now succeeds and is negotiation #1.
  advertiseFails = false;
  r = join(offerSdp());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(log.waitFor("[NetherNet] Negotiation #1 routed through"));
  (*a)->close();
}

TEST(NetherNetAdapter, FailedSendToBdsIsCountedAndLoggedOnce) {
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
  // Without SO_BROADCAST the system refuses every send to the broadcast address.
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

TEST(NetherNetAdapter, NegotiationAndFlowLimits) {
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

TEST(NetherNetAdapter, ThirtyThirdConnectionIsBusy) {
  FakeBds bds;
  Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  std::vector<std::unique_ptr<test::TcpClient>> idle;
  for (int i = 0; i < kSignalingSlots; ++i) {
    idle.push_back(std::make_unique<test::TcpClient>(h.tcpPort()));
    ASSERT_TRUE(idle.back()->connected());
    // A partial request holds its slot until the exchange deadline.
    ASSERT_TRUE(idle.back()->send("GET /v1/join HTTP/1.1\r\n"));
  }
  auto busy = test::parseResponse(h.request("GET /v1/join HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "NetherNet signaling busy\n");
  EXPECT_EQ(h.log.count("Signaling failed"), 0);

  // The 32 others still complete.
  ASSERT_TRUE(idle[0]->send("Host: x\r\n\r\n"));
  auto first = test::parseResponse(idle[0]->readAll());
  EXPECT_EQ(first.status, 200);
  idle.clear();
  // Their slots come back once the connections are gone.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = test::parseResponse(h.request("GET /v1/join HTTP/1.1\r\n\r\n")).status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(NetherNetAdapter, BdsDownThenBack) {
  int port;
  {
    FakeBds probe;
    port = probe.port();
  }
  UdpAddr backend(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  Harness h(backend);
  ASSERT_TRUE(h.adapter);
  const std::string down = "[NetherNet] BDS unavailable; signaling returns HTTP 503; tunnel remains active";
  const std::string up = "[NetherNet] BDS reachable again; new negotiations may proceed";
  for (int i = 0; i < 2; ++i) {
    auto r = h.join(offerSdp());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "BDS unavailable; start or check the local Bedrock server\n");
  }
  EXPECT_EQ(h.log.count(down), 1);
  EXPECT_EQ(h.log.count("Signaling failed"), 0);  // 503s are not logged as failures
  EXPECT_EQ(h.adapter->negotiationCount(), 0u);

  FakeBds bds(port);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.join(offerSdp("ply" + std::to_string(i))).status, i == 0 ? 200 : 502);
  EXPECT_EQ(h.log.count(up), 1);
  EXPECT_EQ(h.log.count(down), 1);
}

TEST(NetherNetAdapter, IdleNegotiationExpires) {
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

TEST(NetherNetAdapter, ConstructionChecks) {
  auto ok = [](const Context&) -> Result<UdpAddr> { return kPublic; };
  UdpAddr bds(asio::ip::make_address("127.0.0.1"), 19132);
  struct Case {
    const char* name;
    Options opts;
    Context ctx;
    std::string error;
  };
  std::stop_source cancelled;
  cancelled.request_stop();
  std::vector<Case> cases;
  cases.push_back({"no backend", Options{std::nullopt, ok, {}, {}, {}}, {}, "invalid NetherNet backend or public endpoint resolver"});
  cases.push_back({"port 0", Options{UdpAddr(bds.address(), 0), ok, {}, {}, {}}, {},
                   "invalid NetherNet backend or public endpoint resolver"});
  cases.push_back({"no resolver", Options{bds, {}, {}, {}, {}}, {}, "invalid NetherNet backend or public endpoint resolver"});
  cases.push_back({"resolver fails",
                   Options{bds, [](const Context&) -> Result<UdpAddr> { return fail("no such host"); }, {}, {}, {}},
                   {},
                   "NetherNet public ingress: no such host"});
  cases.push_back({"unusable ingress",
                   Options{bds, [](const Context&) -> Result<UdpAddr> { return UdpAddr(kPublic.address(), 0); }, {}, {}, {}},
                   {},
                   "invalid NetherNet public ingress"});
  cases.push_back({"cancelled", Options{bds, ok, {}, {}, {}}, Context{cancelled.get_token()}, "context canceled"});
  for (auto& c : cases) {
    auto a = newAdapter(c.ctx, c.opts);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().message(), c.error) << c.name;
  }
}

TEST(NetherNetAdapter, ReferenceCountingAndShutdown) {
  FakeBds bds;
  Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  auto& a = *h.adapter;
  EXPECT_EQ(a.backend(), bds.addr());
  EXPECT_EQ(a.tcpAddr().address().to_string(), "127.0.0.1");
  EXPECT_EQ(a.udpAddr().address().to_string(), "127.0.0.1");
  ASSERT_EQ(h.join(offerSdp()).status, 200);
  EXPECT_TRUE(a.retain());
  EXPECT_EQ(a.refs(), 2);
  a.release();
  EXPECT_EQ(a.refs(), 1);
  EXPECT_FALSE(a.closed());

  // New lines go to the new target.
  LogLines second;
  a.setLog([&](const std::string& l) { second.add(l); });
  a.release();
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(a.retain());
  EXPECT_EQ(second.count("[NetherNet] Experimental adapter stopped; sessions released"), 1);
  EXPECT_EQ(a.negotiationCount(), 0u);
  a.release();  // nothing more happens
  a.close();
  EXPECT_EQ(second.count("adapter stopped"), 1);
  // The sockets are gone.
  test::TcpClient c(a.tcpAddr().port());
  EXPECT_FALSE(c.connected());
}

TEST(NetherNetAdapter, CancelledContextClosesAdapterAndExchanges) {
  FakeBds bds;
  std::stop_source parent;
  LogLines log;
  Options o;
  o.backend = bds.addr();
  o.advertise = [](const Context&) -> Result<UdpAddr> { return kPublic; };
  o.log = [&](const std::string& l) { log.add(l); };
  o.timing = fastTiming();
  o.timing.exchange = 30s;  // the open exchange must end because of the shutdown, not its deadline
  auto a = newAdapter(Context{parent.get_token()}, o);
  ASSERT_TRUE(a);
  test::TcpClient hanging((*a)->tcpAddr().port());
  ASSERT_TRUE(hanging.send("GET /v1/join HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  parent.request_stop();
  EXPECT_TRUE(log.waitFor("[NetherNet] Experimental adapter stopped; sessions released"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE((*a)->closed());
  EXPECT_FALSE((*a)->retain());
  EXPECT_EQ(hanging.readAll(2s), "");  // closed without an answer
}

}  // namespace
}  // namespace vdft::nethernet
