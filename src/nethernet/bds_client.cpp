#include "nethernet/bds_client.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "tunnel/target_check.hpp"

namespace vdft::nethernet {

namespace {

// The response head (interim ones included) is held to the request head's limit: a block of
// many tiny header lines costs far more in the header map than on the wire.
constexpr std::size_t kMaxResponseHead = kMaxHeaderBlock;
// The chunk-size and trailer lines of a chunked body: a body of one-byte chunks within the body
// limit needs about 800 KB of them.
constexpr std::size_t kMaxChunkLines = 1 << 20;

Error headTooLarge() { return Error("server response headers exceeded the limit", std::string(kBdsHeadTooLarge)); }

Result<std::string> headLine(BufReader& in, std::size_t& total, std::size_t limit) {
  bool tooLong = false;
  auto line = in.readLine(tooLong);
  if (!line) return fail(tooLong ? headTooLarge() : line.error());
  total += line->size();
  if (total > limit) return fail(headTooLarge());
  std::string s = std::move(*line);
  s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  s = trimView(s);
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Appends up to `want` bytes; false when the stream failed first.
bool readInto(BufReader& in, std::string& out, std::size_t want) {
  char buf[16384];
  while (want > 0) {
    auto n = in.read(buf, std::min(want, sizeof(buf)));
    if (!n) return false;
    out.append(buf, *n);
    want -= *n;
  }
  return true;
}

void readChunked(BufReader& in, BdsResponse& r, std::size_t limit) {
  std::size_t total = 0;
  while (true) {
    auto line = headLine(in, total, kMaxChunkLines);
    if (!line) {
      r.bodyFailed = true;
      return;
    }
    auto size = parseUnsigned(std::string_view(*line).substr(0, line->find(';')), 16);
    if (!size) {
      r.bodyFailed = true;
      return;
    }
    if (*size == 0) {
      // Trailers up to the blank line.
      while (true) {
        auto t = headLine(in, total, kMaxChunkLines);
        if (!t) break;  // a missing final CRLF still leaves a complete body
        if (t->empty()) break;
      }
      return;
    }
    // The body never exceeds limit + 1 bytes, so the room left cannot wrap; a declared size
    // near 2^64 must not (body + size would wrap to a small number and pass).
    std::size_t room = limit + 1 - r.body.size();
    if (*size > room) {
      // One byte past the limit is enough to call the body oversized.
      if (!readInto(in, r.body, room)) r.bodyFailed = true;
      return;
    }
    if (!readInto(in, r.body, *size)) {
      r.bodyFailed = true;
      return;
    }
    std::string crlf;
    if (!readInto(in, crlf, 2) || crlf != "\r\n") {
      r.bodyFailed = true;
      return;
    }
  }
}

}  // namespace

std::string formatBdsRequest(const UdpAddr& backend, const BdsRequest& req) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.target, addrText(backend));
  for (const auto& [name, values] : req.headers) {
    if (name == "Host" || name == "Content-Length" || name == "Connection") continue;
    for (const std::string& v : values) out += fmt::format("{}: {}\r\n", name, v);
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

Result<BdsResponse> readBdsResponse(BufReader& in, std::string_view method, std::size_t bodyLimit,
                                    const std::function<void()>& onHead) {
  BdsResponse r;
  std::size_t total = 0;
  // Interim (1xx) responses are skipped; the final one follows on the same connection.
  while (true) {
    auto status = headLine(in, total, kMaxResponseHead);
    if (!status) return std::unexpected(status.error());
    std::string_view sl = *status;
    if (!startsWith(sl, "HTTP/1.") || sl.size() < 12 || sl[8] != ' ' || (sl.size() > 12 && sl[12] != ' ')) {
      return fail("malformed HTTP response");
    }
    auto code = parseUnsigned(sl.substr(9, 3));
    if (!code || *code < 100 || *code > 999) return fail("malformed HTTP status code");
    r.status = static_cast<int>(*code);
    r.headers.clear();
    while (true) {
      auto line = headLine(in, total, kMaxResponseHead);
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos || colon == 0) return fail("malformed MIME header line");
      std::string_view value = trimView(std::string_view(*line).substr(colon + 1));
      for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("malformed MIME header value");
      }
      r.headers[canonicalHeaderKey(std::string_view(*line).substr(0, colon))].emplace_back(value);
    }
    if (r.status >= 200 || r.status == 101) break;
  }
  if (onHead) onHead();
  if (method == "HEAD" || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  std::string te = toLower(headerGet(r.headers, "Transfer-Encoding"));
  if (!te.empty()) {
    if (trimView(te) != "chunked") return fail("unsupported transfer encoding " + te);
    readChunked(in, r, bodyLimit);
    return r;
  }
  if (r.headers.contains("Content-Length")) {
    auto n = parseUnsigned(headerGet(r.headers, "Content-Length"));
    if (!n) return fail("bad Content-Length");
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*n, bodyLimit + 1));
    if (!readInto(in, r.body, want)) r.bodyFailed = true;
    return r;
  }
  // No framing: the body runs to the end of the connection.
  char buf[16384];
  while (r.body.size() <= bodyLimit) {
    auto n = in.read(buf, std::min(sizeof(buf), bodyLimit + 1 - r.body.size()));
    if (!n) {
      if (!n.error().is(kEof)) r.bodyFailed = true;
      break;
    }
    r.body.append(buf, *n);
  }
  return r;
}

Result<BdsResponse> bdsRoundTrip(const UdpAddr& backend, const BdsRequest& req, const BdsLimits& limits,
                                 int cancelFd) {
  auto now = Clock::now();
  auto ip = normalizeIp(backend.address());
  if (auto st = tunnel::checkLocalTarget(ip); !st) return std::unexpected(st.error());
  auto conn = dialTcp(ip.to_string(), backend.port(), std::min(now + limits.connect, limits.deadline), cancelFd);
  if (!conn) return std::unexpected(conn.error());
  FdStream& s = **conn;
  s.setDeadline(limits.deadline);
  if (auto st = s.writeAll(formatBdsRequest(backend, req)); !st) return std::unexpected(st.error());
  s.setReadDeadline(std::min(Clock::now() + limits.responseHeader, limits.deadline));
  BufReader in(s, 32768);
  // The head must arrive within the header time-out; the body within the overall limit.
  return readBdsResponse(in, req.method, limits.bodyLimit, [&] { s.setReadDeadline(limits.deadline); });
}

}  // namespace vdft::nethernet
