/*
 * Plays the Bedrock server's side for adapter tests and builds the adapter that talks to it.
 * FakeBds runs an HTTP server on its own thread; each routed request is stored under a mutex and
 * then answered according to switches the test may flip at any moment, with an SDP answer naming
 * the port that the HTTP server shares with a UDP socket. Harness creates an adapter pointed at
 * such a backend, collects its log lines and closes it at the end. waitRejected reads those
 * collected lines to check the rejection totals.
 */
#include "support/nethernet_fixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <thread>

namespace vdft::nethernet::test {

using namespace std::chrono_literals;

// Taken from a range reserved for documentation, so it belongs to no real host.
const UdpAddr kPublic(asio::ip::make_address("203.0.113.7"), 40000);

std::string offerSdp(const std::string& ufrag) {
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

std::string answerSdp(int udpPort, const std::string& ufrag) {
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

namespace {

std::string gzipped(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, as Content-Encoding: gzip requires.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call has to finish the stream, so the buffer must hold all of it; the 128
  // extra bytes leave room for the gzip framing around a short body that barely shrinks.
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

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Defined here so that the header needs no httplib; FakeBds holds it through a pointer. The thread
// uses http, so it must be joined before this object goes away.
struct FakeBds::Server {
  httplib::Server http;
  std::thread thread;
};

// Gives the first match. An absent header and one with an empty value both give "", and has()
// tells them apart.
std::string FakeBds::Seen::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

bool FakeBds::Seen::has(const std::string& name) const {
  for (const auto& kv : headers) {
    if (lower(kv.first) == lower(name)) return true;
  }
  return false;
}

FakeBds::FakeBds(int port) { start(port); }
FakeBds::~FakeBds() { stop(); }

UdpAddr FakeBds::addr() const {
  return UdpAddr(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
}

void FakeBds::onlyCandidate(const std::string& ip, int port) {
  std::lock_guard lock(mu_);
  onlyCandidate_ = ip + " " + std::to_string(port);
}

std::vector<FakeBds::Seen> FakeBds::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeBds::start(int port) {
  server_ = std::make_unique<Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Seen s{req.method, req.path, req.body, req.get_header_value("Host"), {}};
    for (const auto& kv : req.headers) s.headers.emplace_back(kv.first, kv.second);
    {
      // Recorded before answering, so a request shows up in seen() even while its answer is still
      // being delayed.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, contentType;
    handle(s, status, headers, body, contentType);
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(body, contentType);
  };
  server_->http.Post(R"(/v1/join/.*)", handler);
  server_->http.Get(R"(/v1/join)", handler);
  if (port == 0) {
    // Signaling (TCP) and media (UDP) share one port number, as on a real server. A number
    // the system hands out as free for TCP may be held for UDP by another process (parallel
    // test runs hold thousands), so take a free UDP port first and claim its TCP twin.
    port_ = -1;
    // UdpPeer reports port 0 when its bind failed, and such a round is skipped. The UDP socket
    // moves into udp_ once the TCP bind on the same number worked; otherwise it is released and
    // another number is tried.
    for (int attempt = 0; attempt < 100 && port_ < 0; ++attempt) {
      auto udp = std::make_unique<UdpPeer>(0);
      if (udp->port() > 0 && server_->http.bind_to_port("127.0.0.1", udp->port())) {
        port_ = udp->port();
        udp_ = std::move(udp);
      }
    }
  } else {
    port_ = server_->http.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  // A failed assertion returns from start before the thread exists; stop() allows for that by
  // checking joinable().
  ASSERT_GT(port_, 0);
  server_->thread = std::thread([s = server_.get()] { s->http.listen_after_bind(); });
  // Waits up to 1 s (500 times 2 ms) for the server loop to run, so that callers don't race its
  // start.
  for (int i = 0; i < 500 && !server_->http.is_running(); ++i) std::this_thread::sleep_for(2ms);
  // udp_ is already set after the search above, and also on a restart, because stop() keeps it.
  // Restarting therefore has to use the same port, or the check below fails.
  if (!udp_) udp_ = std::make_unique<UdpPeer>(port_);
  ASSERT_EQ(udp_->port(), port_) << "UDP port " << port_ << " is taken";
}

// Ends the HTTP side alone: the UDP socket and port_ stay, so start(port()) brings the server back
// at the same address. A second call does nothing.
void FakeBds::stop() {
  if (!server_) return;
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
  server_.reset();
}

void FakeBds::handle(const Seen& req, int& status, std::vector<std::pair<std::string, std::string>>& headers,
                     std::string& body, std::string& contentType) {
  // Blocks the thread serving this request; mu_ isn't held here, so seen() keeps working
  // meanwhile.
  if (answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs.load()));
  headers.emplace_back("X-Bds", "yes");
  if (req.method == "GET") {
    body = R"({"servers":[{"name":"local"}]})";
    contentType = "application/json";
    if (gzipDiscovery) {
      headers.emplace_back("Content-Encoding", "gzip");
      body = gzipped(body);
    }
    return;
  }
  // Any status other than 200 gets a plain text body, and the SDP switches below have no effect on
  // it.
  status = joinStatus;
  if (status != 200) {
    body = "no such world\n";
    contentType = "text/plain";
    return;
  }
  // joins_ advances just while uniqueUfrags is on, so the first such join gets "srv1" however many
  // came before it.
  std::string answer = answerSdp(port_, uniqueUfrags ? "srv" + std::to_string(++joins_) : "srvU");
  // The switches apply in order and a later one replaces the candidates of an earlier one:
  // onlyCandidate_ wins over broadcastCandidate, which wins over foreignCandidateOnly.
  // garbageAnswer discards the whole SDP.
  if (foreignCandidateOnly) answer = answer.substr(0, answer.find("a=candidate:2"));
  if (broadcastCandidate) {
    answer = answer.substr(0, answer.find("a=candidate:")) + "a=candidate:1 1 udp 1 255.255.255.255 9 typ host\r\n";
  }
  std::string only;
  {
    std::lock_guard lock(mu_);
    only = onlyCandidate_;
  }
  if (!only.empty()) {
    answer = answer.substr(0, answer.find("a=candidate:")) + "a=candidate:1 1 udp 2130706431 " + only + " typ host\r\n";
  }
  body = garbageAnswer ? "not sdp" : answer;
  contentType = "application/sdp";
}

// The limits on the way to the server stay in rising order, 1 s to connect, 3 s for the response
// header and 4 s for the request, inside an exchange of 5 s. A sweep every 50 ms keeps tests that
// wait for sweep logs short.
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

Harness::Harness(UdpAddr backend, Timing timing) {
  Options o;
  o.backend = backend;
  o.advertise = [](const Context&) -> Result<UdpAddr> { return kPublic; };
  // The callback points into this Harness. log is declared before adapter and so is destroyed
  // after it.
  o.log = [this](const std::string& l) { log.add(l); };
  o.timing = timing;
  auto a = newAdapter(Context{}, std::move(o));
  // On failure adapter stays null and the test is marked failed; tcpPort() and udpPort() need a
  // non-null adapter.
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  if (a) adapter = *a;
}

Harness::~Harness() {
  if (adapter) adapter->close();
}

ParsedResponse Harness::join(const std::string& sdp, const std::string& extraHeaders) {
  // extraHeaders goes right before the blank line that ends the header block, so each of its lines
  // must bring its own CRLF; when empty, the block ends properly as well.
  return parseResponse(request("POST /v1/join/abc HTTP/1.1\r\nHost: relay.example:40000\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(sdp.size()) + "\r\n" + extraHeaders + "\r\n" + sdp));
}

bool waitRejected(const LogLines& log, const std::string& reason, int want) {
  // The "=" ends the reason, so one that merely begins with the same words isn't counted.
  const std::string prefix = "[NetherNet] UDP rejected: " + reason + "=";
  auto total = [&] {
    int sum = 0;
    for (const auto& l : log.lines()) {
      // Two sweeps logging "=2" and "=1" add up to 3; stoi stops at the first character after the
      // number.
      if (l.starts_with(prefix)) sum += std::stoi(l.substr(prefix.size()));
    }
    return sum;
  };
  // Polls for up to 2 s and leaves early once the sum reaches want.
  for (int i = 0; i < 200 && total() < want; ++i) std::this_thread::sleep_for(10ms);
  // Let more sweeps pass so an over-count would show.
  std::this_thread::sleep_for(120ms);
  int sum = total();
  EXPECT_EQ(sum, want) << reason;
  return sum == want;
}

}  // namespace vdft::nethernet::test
