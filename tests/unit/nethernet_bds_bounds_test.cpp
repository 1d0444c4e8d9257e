// Bedrock server answers whose declared sizes are hostile: chunk sizes and lengths near 2^64,
// chunks cut short, bodies without end. The reader is fed from a real loopback socket by a
// stand-in server that keeps sending for as long as anyone reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "nethernet/adapter.hpp"
#include "nethernet/bds_client.hpp"
#include "nethernet/decode.hpp"
#include "support/nethernet_fixture.hpp"

namespace vdft::nethernet {
namespace {

using namespace std::chrono_literals;

// Answers every connection with `answer` followed by up to `filler` bytes of 'x', sent until
// the peer stops reading (or closes), then closes.
class EvilBds {
 public:
  EvilBds(std::string answer, std::size_t filler) : answer_(std::move(answer)), filler_(filler) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~EvilBds() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  UdpAddr addr() const { return UdpAddr(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)); }
  // Filler bytes the last connection took before its peer went away.
  std::size_t fillerSent() const { return sent_; }
  int connections() const { return connections_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
      ::close(c);
    }
  }

  // Reads the request head and its declared body, then answers.
  void serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t want = 0;
    if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < headEnd) {
      want = std::stoul(in.substr(cl + 16));
    }
    while (in.size() < headEnd + 4 + want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    sent_ = 0;
    if (!sendAll(c, answer_)) return;
    const std::string block(64 * 1024, 'x');
    while (sent_ < filler_ && !stop_) {
      std::size_t k = std::min(block.size(), filler_ - sent_);
      ssize_t n = ::send(c, block.data(), k, MSG_NOSIGNAL);
      if (n <= 0) return;  // the peer is gone (or stopped reading for five seconds)
      sent_ += static_cast<std::size_t>(n);
    }
  }

  static bool sendAll(int c, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string answer_;
  std::size_t filler_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> connections_{0};
};

// Far more than the body limit and than any socket buffers on the way: a reader that
// honours the limit leaves most of it unsent.
constexpr std::size_t kEndless = 64u << 20;

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(NetherNetBdsBounds, HostileDeclaredSizesFromASocketStayWithinTheLimit) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t filler;
    bool oversized;  // cut at limit + 1 (otherwise the body is reported as failed)
  };
  const std::vector<Case> cases = {
      // The chunk check used to add the declared size to the body length: 1 + (2^64 - 1)
      // wrapped to 0 and the rest of the stream was appended without limit.
      {"chunk size 2^64-1 after a one-byte chunk", kChunked + "1\r\nx\r\nFFFFFFFFFFFFFFFF\r\n", kEndless, true},
      {"chunk size 2^64-1 first", kChunked + "FFFFFFFFFFFFFFFF\r\n", kEndless, true},
      {"chunk size 2^64-2 after a three-byte chunk", kChunked + "3\r\nxyz\r\nFFFFFFFFFFFFFFFE;ext\r\n", kEndless, true},
      {"chunk size beyond 64 bits", kChunked + "1\r\nx\r\n10000000000000000\r\n", kEndless, false},
      // A huge declared chunk that ends after a few bytes is incomplete, not a short body.
      {"huge chunk cut short", kChunked + "FFFFFFFFFFFFFFFF\r\n", 10, false},
      {"huge chunk cut short after a chunk", kChunked + "1\r\nx\r\nFFFFFFFFFFFFFFFF\r\n", 10, false},
      {"length 2^64-1", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", kEndless, true},
      {"no framing, no end", "HTTP/1.1 200 OK\r\n\r\n", kEndless, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EvilBds bds(tc.answer, tc.filler);
    BdsRequest req{"POST", "/v1/join/abc", {}, "offer"};
    auto now = std::chrono::steady_clock::now();
    BdsLimits limits{2s, 5s, now + 20s, kMaxBody};
    auto r = bdsRoundTrip(bds.addr(), req, limits, -1);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LE(r->body.size(), kMaxBody + 1);
    if (tc.oversized) {
      EXPECT_EQ(r->body.size(), kMaxBody + 1);
    } else {
      EXPECT_TRUE(r->bodyFailed);
    }
    auto decoded = decodeBody(headerGet(r->headers, "Content-Encoding"), r->body, r->bodyFailed);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "invalid compressed response");
  }
}

TEST(NetherNetBdsBounds, AdapterAnswersAnOverflowingChunkWith502AndGoesOn) {
  EvilBds bds(kChunked + "1\r\nx\r\nFFFFFFFFFFFFFFFF\r\n", kEndless);
  test::Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  auto r = h.join(test::offerSdp());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "invalid, incomplete or oversized BDS response\n");
  EXPECT_TRUE(h.log.waitFor("[NetherNet] Signaling failed: invalid, incomplete or oversized BDS response (HTTP 502)"));
  EXPECT_EQ(h.adapter->negotiationCount(), 0u);
  // The adapter stopped reading once the limit was passed: most of the stream never left.
  EXPECT_LT(bds.fillerSent(), kEndless);

  // The adapter keeps serving: the next exchange reaches the server and is answered.
  auto d = test::parseResponse(h.request("GET /v1/join HTTP/1.1\r\nHost: relay\r\n\r\n"));
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(bds.connections(), 2);
}

// The response head is held to the request head's limit (32,768 bytes, interim heads
// included); the chunk lines of a body have a limit of their own, so a body of one-byte
// chunks within the body limit still reads.
TEST(NetherNetBdsBounds, ResponseHeadsAreHeldToTheHeaderBlockLimit) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string body = "Content-Length: 2\r\n\r\nok";
  // A head of exactly `size` bytes (blank line included): tiny header lines ("a:" and CRLF)
  // and one padding line that makes up the rest.
  auto headOf = [&](std::size_t size) {
    const std::size_t rest = size - status.size() - (body.size() - 2);
    const std::size_t tiny = (rest - 9) / 4;
    std::string h = status;
    for (std::size_t i = 0; i < tiny; ++i) h += "a:\r\n";
    h += "X-Pad: " + std::string(rest - 4 * tiny - 9, 'p') + "\r\n";
    return h + body;
  };
  std::string chunks = kChunked;
  for (std::size_t i = 0; i < kMaxBody; ++i) chunks += "1\r\nx\r\n";
  chunks += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool refused;
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n" + std::string(20000, 'a').insert(0, "X-B: ") + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"head at the limit", headOf(kMaxHeaderBlock), false},
      {"head one byte past it", headOf(kMaxHeaderBlock + 1), true},
      {"40,000 empty headers", status + [] {
         std::string h;
         for (int i = 0; i < 40000; ++i) h += "a:\r\n";
         return h;
       }() + body, true},
      {"interim head and final head together past it", interim + status + "X-C: " + std::string(13000, 'c') + "\r\n" + body, true},
      {"a body of one-byte chunks", chunks, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EvilBds bds(tc.answer, 0);
    BdsRequest req{"POST", "/v1/join/abc", {}, "offer"};
    auto now = std::chrono::steady_clock::now();
    BdsLimits limits{2s, 5s, now + 20s, kMaxBody};
    auto r = bdsRoundTrip(bds.addr(), req, limits, -1);
    if (tc.refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kBdsHeadTooLarge)) << r.error().message();
      EXPECT_EQ(r.error().message(), "server response headers exceeded the limit");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->bodyFailed);
    EXPECT_EQ(r->body, tc.answer == chunks ? std::string(kMaxBody, 'x') : "ok");
  }
}

// Through the adapter such a head is the server's bad answer (502), not a server that is down.
TEST(NetherNetBdsBounds, AdapterRefusesAnOversizedResponseHeadWith502) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/sdp\r\n";
  for (int i = 0; i < 40000; ++i) head += "a:\r\n";
  EvilBds bds(head + "Content-Length: 0\r\n\r\n", 0);
  test::Harness h(bds.addr());
  ASSERT_TRUE(h.adapter);
  auto r = h.join(test::offerSdp());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "invalid, incomplete or oversized BDS response\n");
  EXPECT_TRUE(h.log.waitFor("[NetherNet] Signaling failed: invalid, incomplete or oversized BDS response (HTTP 502)"));
  EXPECT_EQ(h.log.count("BDS unavailable"), 0);
  EXPECT_EQ(h.adapter->negotiationCount(), 0u);
}

}  // namespace
}  // namespace vdft::nethernet
