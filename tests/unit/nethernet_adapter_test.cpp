// The NetherNet adapter's signaling proxy and lifecycle, through real loopback TCP
// connections to a fake Bedrock server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/signal.hpp"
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
  // The player reads the status with its standard phrase.
  bds.joinStatus = 451;
  std::string raw = h.request("POST /v1/join/abc HTTP/1.1\r\nContent-Length: " + std::to_string(offer.size()) +
                              "\r\n\r\n" + offer);
  EXPECT_EQ(raw.rfind("HTTP/1.1 451 Unavailable For Legal Reasons\r\n", 0), 0u) << raw;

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

TEST(NetherNetAdapter, UndeliveredAnswerRemovesItsNegotiation) {
  FakeBds bds;
  bds.answerDelayMs = 300;
  Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  const std::string offer = offerSdp();
  {
    test::TcpClient player(h.tcpPort());
    ASSERT_TRUE(player.send("POST /v1/join/abc HTTP/1.1\r\nContent-Length: " + std::to_string(offer.size()) +
                            "\r\n\r\n" + offer));
    // The player gives up (with a reset) while the server is still thinking.
    ASSERT_TRUE(h.log.waitFor("[NetherNet] HTTP POST endpoint=join"));
    player.resetAndClose();
  }
  // The answer was published and then could not be written: the negotiation goes away.
  ASSERT_TRUE(h.log.waitFor("[NetherNet] Negotiation #1 routed through"));
  bool removed = false;
  for (int i = 0; i < 200 && !removed; ++i) {
    removed = h.adapter->negotiationCount() == 0;
    if (!removed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(removed);
  // Its credentials authenticate nothing.
  UdpPeer player;
  player.sendTo(h.udpPort(), test::signedBindingRequest("srvU:plyU", "serverpassword0123456789"));
  EXPECT_TRUE(waitRejected(h.log, "unknown ICE", 1));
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
  cases.push_back({"no backend", Options{std::nullopt, ok, {}, {}, {}, {}}, {}, "invalid NetherNet backend or public endpoint resolver"});
  cases.push_back({"port 0", Options{UdpAddr(bds.address(), 0), ok, {}, {}, {}, {}}, {},
                   "invalid NetherNet backend or public endpoint resolver"});
  cases.push_back({"no resolver", Options{bds, {}, {}, {}, {}, {}}, {}, "invalid NetherNet backend or public endpoint resolver"});
  cases.push_back({"resolver fails",
                   Options{bds, [](const Context&) -> Result<UdpAddr> { return fail("no such host"); }, {}, {}, {}, {}},
                   {},
                   "NetherNet public ingress: no such host"});
  cases.push_back({"unusable ingress",
                   Options{bds, [](const Context&) -> Result<UdpAddr> { return UdpAddr(kPublic.address(), 0); }, {}, {}, {}, {}},
                   {},
                   "invalid NetherNet public ingress"});
  cases.push_back({"cancelled", Options{bds, ok, {}, {}, {}, {}}, Context{cancelled.get_token()}, "context canceled"});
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

// close() may return, and the adapter be destroyed, while an exchange's thread is between
// counting itself out and waking close(). The hook holds the thread in that window while the
// adapter is destroyed: what the thread touches after it (the count, and the hook that lives
// with it) must still be there, and the exchange's socket must be closed already.
TEST(NetherNetAdapter, ExchangeEndingDuringShutdownNeverTouchesTheFreedAdapter) {
  FakeBds bds;
  auto countedOut = std::make_shared<Signal>();
  auto released = std::make_shared<Signal>();
  auto heldUntilReleased = std::make_shared<std::atomic<bool>>(false);
  auto hookFreed = std::make_shared<Signal>();
  struct FiresWhenFreed {
    explicit FiresWhenFreed(std::shared_ptr<Signal> s) : s(std::move(s)) {}
    ~FiresWhenFreed() { s->fire(); }
    std::shared_ptr<Signal> s;
  };
  Options o;
  o.backend = bds.addr();
  o.advertise = [](const Context&) -> Result<UdpAddr> { return kPublic; };
  o.timing = fastTiming();
  // The adapter keeps the only copy of the hook, with the guard in it.
  o.hooks.exchangeCountedOut = [countedOut, released, heldUntilReleased,
                                guard = std::make_shared<FiresWhenFreed>(hookFreed)] {
    // Locals from here on, so that a hook freed under the running thread is only reported.
    auto counted = countedOut;
    auto release = released;
    auto held = heldUntilReleased;
    counted->fire();
    held->store(release->waitFor(20s));  // longer than the read below waits for the close
  };
  auto a = newAdapter(Context{}, std::move(o));
  ASSERT_TRUE(a) << a.error().message();
  std::weak_ptr<Adapter> weak = *a;

  // A join that succeeds: no half-close follows its answer, so the end of the stream is the
  // socket's close.
  test::TcpClient player((*a)->tcpAddr().port());
  const std::string offer = offerSdp();
  ASSERT_TRUE(player.send("POST /v1/join/abc HTTP/1.1\r\nHost: relay.example:40000\r\nContent-Length: " +
                          std::to_string(offer.size()) + "\r\n\r\n" + offer));
  ASSERT_TRUE(countedOut->waitFor(5s));
  // The thread is held after the exchange: the answer and the socket's close have come.
  std::string answer = player.readAll(5s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(player.peerClosed());

  a->reset();  // the only holder: close() finds no exchange running and the adapter is freed
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(hookFreed->fired());  // what the held thread touches next is still there
  released->fire();
  EXPECT_TRUE(hookFreed->waitFor(5s));  // and goes once the thread has let go of it
  EXPECT_TRUE(heldUntilReleased->load());
}

}  // namespace
}  // namespace vdft::nethernet
