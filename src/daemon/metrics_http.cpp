#include "daemon/metrics_http.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace vdft::daemon {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One empty line before the request line is ignored, as HTTP/1.1 asks of a server (some
// clients send a CRLF after a previous body): the offset where the request really starts.
std::size_t leadingEmptyLine(std::string_view buf) {
  if (buf.starts_with("\r\n")) return 2;
  if (buf.starts_with("\n")) return 1;
  return 0;
}

// The path an absolute-form target ("http://host:9464/ready?x") names: what follows the
// authority, "/" when nothing does; nullopt when the target has no scheme and authority.
std::optional<std::string_view> absolutePath(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = target.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  if (pathAt == 0) return std::nullopt;  // no authority
  if (pathAt == std::string_view::npos || rest[pathAt] != '/') return std::string_view("/");
  return rest.substr(pathAt);
}

// "GET /metrics HTTP/1.1" -> method, target; nullopt when it is not a request line. The
// target is origin-form ("/ready"), absolute-form ("http://host/ready", answered for its
// path) or "*" (only meaningful with OPTIONS, which is answered 405).
std::optional<std::pair<std::string_view, std::string_view>> requestLine(std::string_view line) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return std::nullopt;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (target.front() != '/' && target != "*") {
    auto path = absolutePath(target);
    if (!path) return std::nullopt;
    target = *path;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  return std::make_pair(method, target);
}

}  // namespace

std::optional<std::size_t> headEnd(std::string_view buf) {
  std::size_t start = leadingEmptyLine(buf);
  while (true) {
    auto nl = buf.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    // A blank line ends the head (a head that begins with one is refused when parsed).
    if (withoutCR(buf.substr(start, nl - start)).empty()) return nl + 1;
    start = nl + 1;
  }
}

bool requestLineRefused(std::string_view buf) {
  buf.remove_prefix(leadingEmptyLine(buf));
  auto nl = buf.find('\n');
  if (nl == std::string_view::npos) return false;
  return !requestLine(withoutCR(buf.substr(0, nl)));
}

Result<HttpRequestHead> parseRequestHead(std::string_view head) {
  auto invalid = [] { return fail(Error("invalid HTTP request")); };
  head.remove_prefix(leadingEmptyLine(head));
  auto nl = head.find('\n');
  if (nl == std::string_view::npos) return invalid();
  auto rl = requestLine(withoutCR(head.substr(0, nl)));
  if (!rl) return invalid();
  HttpRequestHead req;
  req.method = std::string(rl->first);
  std::string_view target = rl->second;
  req.path = std::string(target.substr(0, target.find('?')));

  std::size_t start = nl + 1;
  while (start < head.size()) {
    auto end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = withoutCR(head.substr(start, end - start));
    start = end + 1;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return invalid();
    std::string name = toLower(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding") req.hasBody = true;
    if (name == "content-length" && value != "0") req.hasBody = true;
  }
  return req;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string formatAnswer(const HttpAnswer& a, bool headOnly) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                a.status, reasonPhrase(a.status), a.contentType, a.body.size());
  for (const auto& [k, v] : a.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  if (!headOnly) out += a.body;
  return out;
}

}  // namespace vdft::daemon
