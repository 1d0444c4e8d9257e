// The signaling proxy's HTTP handling: request framing rules, header filtering, the
// response writer, BDS response parsing and body decoding.
#include <gtest/gtest.h>
#include <zlib.h>

#include "nethernet/bds_client.hpp"
#include "nethernet/decode.hpp"
#include "nethernet/http.hpp"

namespace vdft::nethernet {
namespace {

Result<Request> parse(std::string_view raw) {
  StringSource src(raw);
  BufReader in(src, kMaxHeaderBlock);
  return readRequest(in);
}

struct Outcome {
  int status = 0;  // 0: accepted
  std::string message;
};

Outcome outcome(std::string_view raw) {
  auto r = parse(raw);
  if (r) return {};
  return {httpFailureCode(r.error()).value_or(-1), r.error().message()};
}

TEST(NetherNetHttp, RequestFramingRules) {
  const std::string big(kMaxHeaderBlock, 'a');
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"join", "POST /v1/join/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 0, ""},
      {"HTTP/1.0 without host", "GET /v1/join HTTP/1.0\r\n\r\n", 0, ""},
      {"connection ends inside headers", "GET /v1/join HTTP/1.1\r\nHost: x\r\n", 400, "incomplete HTTP headers"},
      {"connection ends inside a line", "GET /v1/join HTTP/1.1\r\nHo", 400, "incomplete HTTP headers"},
      {"bare line feed", "GET /v1/join HTTP/1.1\nHost: x\r\n\r\n", 400, "invalid HTTP framing"},
      {"bare line feed in a header", "GET /v1/join HTTP/1.1\r\nHost: x\n\r\n", 400, "invalid HTTP framing"},
      {"bare line feed ends the block", "GET /v1/join HTTP/1.1\r\nHost: x\r\n\n", 400, "invalid HTTP framing"},
      {"duplicate Host", "GET /v1/join HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400,
       "duplicate or malformed HTTP header"},
      {"duplicate other header", "GET /v1/join HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", 400,
       "duplicate or malformed HTTP header"},
      {"no colon", "GET /v1/join HTTP/1.1\r\nHost x\r\n\r\n", 400, "duplicate or malformed HTTP header"},
      {"empty name", "GET /v1/join HTTP/1.1\r\n: x\r\n\r\n", 400, "duplicate or malformed HTTP header"},
      {"space before colon", "GET /v1/join HTTP/1.1\r\nHost : x\r\n\r\n", 400, "duplicate or malformed HTTP header"},
      {"folded line", "GET /v1/join HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", 400, "duplicate or malformed HTTP header"},
      {"line longer than the buffer", "GET /" + big + " HTTP/1.1\r\n\r\n", 431, "HTTP headers too large"},
      {"block above the limit", "GET / HTTP/1.1\r\nX-A: " + std::string(20000, 'a') + "\r\nX-B: " +
                                    std::string(20000, 'b') + "\r\n\r\n",
       431, "HTTP headers too large"},
      {"garbage request line", "HELLO\r\n\r\n", 400, "invalid HTTP request"},
      {"blank request line", "\r\nHost: x\r\n\r\n", 400, "invalid HTTP request"},
      {"only a blank line", "\r\n", 400, "invalid HTTP request"},
      {"bad version", "GET / HTTP/x\r\n\r\n", 400, "invalid HTTP request"},
      {"bad header name", "GET / HTTP/1.1\r\nX(A): 1\r\n\r\n", 400, "invalid HTTP request"},
      {"control byte in value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", 400, "invalid HTTP request"},
      {"bad content length", "POST /v1/join/a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, "invalid HTTP request"},
      {"bad escape", "GET /v1/%zz HTTP/1.1\r\n\r\n", 400, "invalid HTTP request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400, "unsupported HTTP request"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 400, "unsupported HTTP request"},
      {"absolute target", "GET http://x/v1/join HTTP/1.1\r\n\r\n", 400, "unsupported HTTP request"},
      {"double slash", "GET //v1/join HTTP/1.1\r\n\r\n", 400, "unsupported HTTP request"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", 400, "unsupported HTTP request"},
      {"chunked", "POST /v1/join/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "chunked requests and Expect are unsupported"},
      {"other transfer coding", "POST /v1/join/a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "chunked requests and Expect are unsupported"},
      {"expect", "POST /v1/join/a HTTP/1.1\r\nContent-Length: 1\r\nexpect: 100-continue\r\n\r\nx", 400,
       "chunked requests and Expect are unsupported"},
      {"expect anything", "GET /v1/join HTTP/1.1\r\nExpect: nothing\r\n\r\n", 400,
       "chunked requests and Expect are unsupported"},
      {"declared body too large", "POST /v1/join/a HTTP/1.1\r\nContent-Length: 262145\r\n\r\n", 413,
       "HTTP body too large"},
      {"largest body", "POST /v1/join/a HTTP/1.1\r\nContent-Length: 262144\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto o = outcome(c.raw);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.message;
    EXPECT_EQ(o.message, c.message) << c.name;
  }
}

TEST(NetherNetHttp, TlsProbeAndEndOfStream) {
  auto r = parse("\x16\x03\x01\x02\x00\x01");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTlsProbe));
  EXPECT_FALSE(httpFailureCode(r.error()));
  r = parse("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kEndOfStream));
}

TEST(NetherNetHttp, RequestFieldsAndBody) {
  StringSource src("POST /v1/join/a%2Fb?x=1 HTTP/1.1\r\nHost: relay\r\ncontent-type:  application/sdp \r\n"
                   "Content-Length: 5\r\n\r\nhello-extra");
  BufReader in(src);
  auto r = readRequest(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/v1/join/a%2Fb?x=1");
  EXPECT_EQ(r->path, "/v1/join/a/b");  // classified on the decoded path
  EXPECT_TRUE(r->hasQuery);
  EXPECT_EQ(r->host, "relay");
  EXPECT_FALSE(r->headers.contains("Host"));
  EXPECT_EQ(r->headers.at("Content-Type"), std::vector<std::string>{"application/sdp"});
  auto body = readBody(in, *r, kMaxBody);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");

  StringSource shortSrc("POST /v1/join/a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  BufReader in2(shortSrc);
  auto r2 = readRequest(in2);
  ASSERT_TRUE(r2);
  auto b2 = readBody(in2, *r2, kMaxBody);
  ASSERT_FALSE(b2);
  EXPECT_EQ(b2.error().message(), "incomplete HTTP body");
  EXPECT_EQ(httpFailureCode(b2.error()), 400);
}

TEST(NetherNetHttp, EndToEndHeadersDropHopByHop) {
  Headers h = {{"Connection", {"keep-alive, x-secret ,Upgrade"}},
               {"X-Secret", {"1"}},
               {"X-Kept", {"a", "b"}},
               {"Keep-Alive", {"timeout=5"}},
               {"Te", {"trailers"}},
               {"Trailer", {"x"}},
               {"Transfer-Encoding", {"chunked"}},
               {"Upgrade", {"h2c"}},
               {"Proxy-Connection", {"x"}},
               {"Proxy-Authenticate", {"x"}},
               {"Proxy-Authorization", {"x"}},
               {"Content-Length", {"5"}},
               {"Content-Type", {"application/sdp"}}};
  auto out = endToEndHeaders(h);
  ASSERT_TRUE(out);
  Headers want = {{"X-Kept", {"a", "b"}}, {"Content-Type", {"application/sdp"}}};
  EXPECT_EQ(*out, want);
  EXPECT_FALSE(endToEndHeaders(std::nullopt));
  EXPECT_EQ(canonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
}

TEST(NetherNetHttp, ResponseWriter) {
  EXPECT_EQ(formatResponse(503, std::nullopt, "NetherNet signaling busy\n"),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 25\r\nConnection: close\r\n\r\nNetherNet signaling busy\n");
  Headers h = {{"Content-Type", {"application/sdp"}}, {"X-A", {"1", "2"}}};
  EXPECT_EQ(formatResponse(201, h, "ok"),
            "HTTP/1.1 201 Created\r\nContent-Type: application/sdp\r\nX-A: 1\r\nX-A: 2\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(formatResponse(200, Headers{}, ""), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(NetherNetHttp, StatusLinesCarryTheStandardReasonPhrase) {
  struct Case {
    int code;
    const char* line;
  } cases[] = {
      {101, "HTTP/1.1 101 Switching Protocols"},
      {103, "HTTP/1.1 103 Early Hints"},
      {203, "HTTP/1.1 203 Non-Authoritative Information"},
      {206, "HTTP/1.1 206 Partial Content"},
      {207, "HTTP/1.1 207 Multi-Status"},
      {226, "HTTP/1.1 226 IM Used"},
      {303, "HTTP/1.1 303 See Other"},
      {406, "HTTP/1.1 406 Not Acceptable"},
      {407, "HTTP/1.1 407 Proxy Authentication Required"},
      {410, "HTTP/1.1 410 Gone"},
      {413, "HTTP/1.1 413 Content Too Large"},
      {416, "HTTP/1.1 416 Range Not Satisfiable"},
      {421, "HTTP/1.1 421 Misdirected Request"},
      {422, "HTTP/1.1 422 Unprocessable Content"},
      {425, "HTTP/1.1 425 Too Early"},
      {451, "HTTP/1.1 451 Unavailable For Legal Reasons"},
      {505, "HTTP/1.1 505 HTTP Version Not Supported"},
      {508, "HTTP/1.1 508 Loop Detected"},
      {511, "HTTP/1.1 511 Network Authentication Required"},
      // Registered as unused, or not registered at all: no phrase to give.
      {306, "HTTP/1.1 306 status code 306"},
      {418, "HTTP/1.1 418 status code 418"},
      {299, "HTTP/1.1 299 status code 299"},
      {999, "HTTP/1.1 999 status code 999"},
  };
  for (const auto& c : cases) {
    std::string out = formatResponse(c.code, Headers{}, "");
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.line) << c.code;
  }
}

TEST(NetherNetHttp, BdsRequestFormat) {
  BdsRequest req{"POST", "/v1/join/abc?x=1", {{"Accept-Encoding", {"identity"}}, {"Content-Type", {"application/sdp"}}},
                 "sdp"};
  EXPECT_EQ(formatBdsRequest(UdpAddr(asio::ip::make_address("127.0.0.1"), 19132), req),
            "POST /v1/join/abc?x=1 HTTP/1.1\r\nHost: 127.0.0.1:19132\r\nAccept-Encoding: identity\r\n"
            "Content-Type: application/sdp\r\nContent-Length: 3\r\nConnection: close\r\n\r\nsdp");
  BdsRequest get{"GET", "/v1/join", {}, ""};
  EXPECT_EQ(formatBdsRequest(UdpAddr(asio::ip::make_address("fd00::1"), 7), get),
            "GET /v1/join HTTP/1.1\r\nHost: [fd00::1]:7\r\nConnection: close\r\n\r\n");
}

Result<BdsResponse> response(std::string_view raw, std::string_view method = "POST") {
  StringSource src(raw);
  BufReader in(src);
  return readBdsResponse(in, method, kMaxBody);
}

TEST(NetherNetHttp, BdsResponseFraming) {
  auto r = response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: 1\r\n\r\nabcdef");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");
  EXPECT_FALSE(r->bodyFailed);

  r = response("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "abcde");
  EXPECT_FALSE(r->bodyFailed);

  r = response("HTTP/1.0 404 Not Found\r\n\r\nto the end");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "to the end");

  r = response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bodyFailed);

  r = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bodyFailed);

  r = response("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");

  // A body above the limit is cut at limit + 1 so the caller can tell.
  std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxBody + 100, 'x');
  r = response(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kMaxBody + 1);

  for (const char* bad : {"", "SSH-2.0-x\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}) {
    EXPECT_FALSE(response(bad)) << bad;
  }
}

std::string zlibEncode(std::string_view data, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(NetherNetHttp, DecodeBodyEncodings) {
  const std::string text = "v=0\r\na=ice-ufrag:abc\r\n";
  const std::string gz = zlibEncode(text, 16 + MAX_WBITS);
  struct Case {
    std::string encoding;
    std::string raw;
  };
  // A hand-built Brotli stream: one uncompressed meta-block holding "hello", then the last, empty one.
  const std::string br("\x40\x00\x10hello\x03", 9);
  for (const auto& c : std::vector<Case>{{"", text},
                                          {"identity", text},
                                          {" GZIP ", gz},
                                          {"gzip", gz + gz},
                                          {"deflate", zlibEncode(text, MAX_WBITS)},
                                          {"deflate", zlibEncode(text, -MAX_WBITS)}}) {
    auto d = decodeBody(c.encoding, c.raw, false);
    ASSERT_TRUE(d) << c.encoding << ": " << d.error().message();
    EXPECT_EQ(*d, c.encoding == "gzip" ? text + text : text) << c.encoding;
  }
  auto b = decodeBody("br", br, false);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, "hello");

  struct Bad {
    const char* name;
    std::string encoding;
    std::string raw;
    bool readFailed;
    std::string message;
  };
  const std::string bomb = zlibEncode(std::string(kMaxBody + 1, 'a'), 16 + MAX_WBITS);
  for (const auto& c : std::vector<Bad>{
           {"read failed", "", "x", true, "invalid compressed response"},
           {"raw too large", "", std::string(kMaxBody + 1, 'x'), false, "invalid compressed response"},
           {"unknown coding", "compress", "x", false, "unsupported BDS content encoding"},
           {"gzip header unreadable", "gzip", "not gzip at all", false, "unsupported BDS content encoding"},
           {"truncated gzip", "gzip", gz.substr(0, gz.size() - 6), false, "invalid decoded response"},
           {"decoded too large", "gzip", bomb, false, "invalid decoded response"},
           {"corrupt deflate", "deflate", "\xff\xff\xff\xff", false, "invalid decoded response"},
           {"corrupt brotli", "br", "\xff\xff\xff", false, "invalid decoded response"},
           {"truncated brotli", "br", br.substr(0, 6), false, "invalid decoded response"},
       }) {
    auto d = decodeBody(c.encoding, c.raw, c.readFailed);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
  // Exactly at the limit is fine.
  auto atLimit = decodeBody("gzip", zlibEncode(std::string(kMaxBody, 'a'), 16 + MAX_WBITS), false);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), kMaxBody);
}

}  // namespace
}  // namespace vdft::nethernet
