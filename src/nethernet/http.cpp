#include "nethernet/http.hpp"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace vdft::nethernet {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::pair<int, int>> parseVersion(std::string_view v) {
  if (v == "HTTP/1.1") return std::pair{1, 1};
  if (v == "HTTP/1.0") return std::pair{1, 0};
  if (!startsWith(v, "HTTP/")) return std::nullopt;
  v.remove_prefix(5);
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<int> {
    int value = 0;
    if (s.empty() || s.size() > 7) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return value;
  };
  auto major = num(v.substr(0, dot));
  auto minor = num(v.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string headerGet(const Headers& h, std::string_view name) {
  auto it = h.find(canonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

Error httpFailure(int code, std::string message) { return Error(std::move(message), "", HttpFailure{code}); }

std::optional<int> httpFailureCode(const Error& e) {
  if (const auto* f = e.find<HttpFailure>()) return f->code;
  return std::nullopt;
}

std::optional<std::string> unescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validTarget(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return unescapePath(target.substr(0, target.find('?'))).has_value();
}

Result<Request> readRequest(BufReader& in) {
  auto first = in.peekByte();
  if (!first) return fail(Error("end of stream", std::string(kEndOfStream)));
  if (*first == 0x16) return fail(Error("TLS probe on HTTP signaling", std::string(kTlsProbe)));

  std::vector<std::string> lines;
  std::size_t total = 0;
  std::set<std::string> seen;
  while (true) {
    bool tooLong = false;
    auto line = in.readLine(tooLong);
    if (tooLong) return fail(httpFailure(431, "HTTP headers too large"));
    if (!line) return fail(httpFailure(400, "incomplete HTTP headers"));
    total += line->size();
    if (total > kMaxHeaderBlock) return fail(httpFailure(431, "HTTP headers too large"));
    if (line->size() < 2 || (*line)[line->size() - 2] != '\r') return fail(httpFailure(400, "invalid HTTP framing"));
    line->resize(line->size() - 2);
    if (line->empty()) break;
    if (!lines.empty()) {
      auto colon = line->find(':');
      std::string_view name = colon == std::string::npos ? std::string_view() : std::string_view(*line).substr(0, colon);
      if (name.empty() || trimView(name).size() != name.size() || !seen.insert(toLower(name)).second) {
        return fail(httpFailure(400, "duplicate or malformed HTTP header"));
      }
    }
    lines.push_back(std::move(*line));
  }

  auto invalid = [] { return fail(httpFailure(400, "invalid HTTP request")); };
  if (lines.empty()) return invalid();  // a blank line where the request line belongs
  Request req;
  {
    std::string_view rl = lines.front();
    auto sp1 = rl.find(' ');
    if (sp1 == std::string_view::npos) return invalid();
    auto sp2 = rl.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return invalid();
    req.method = std::string(rl.substr(0, sp1));
    req.target = std::string(rl.substr(sp1 + 1, sp2 - sp1 - 1));
    auto version = parseVersion(rl.substr(sp2 + 1));
    if (!version || !isToken(req.method) || req.target.empty() || !validTarget(req.target)) return invalid();
    req.protoMajor = version->first;
    req.protoMinor = version->second;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    auto colon = l.find(':');
    std::string_view name = l.substr(0, colon);
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!isToken(name) || !validHeaderValue(value)) return invalid();
    std::string key = canonicalHeaderKey(name);
    if (key == "Host") {
      req.host = std::string(value);
      continue;
    }
    req.headers[key].emplace_back(value);
  }
  if (auto it = req.headers.find("Content-Length"); it != req.headers.end()) {
    std::string_view v = it->second.front();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n > (std::uint64_t{1} << 62)) return invalid();
    req.contentLength = static_cast<std::int64_t>(n);
  }

  if ((req.protoMajor != 1 || (req.protoMinor != 0 && req.protoMinor != 1)) || !startsWith(req.target, "/") ||
      startsWith(req.target, "//")) {
    return fail(httpFailure(400, "unsupported HTTP request"));
  }
  if (req.headers.contains("Transfer-Encoding") || req.headers.contains("Expect")) {
    return fail(httpFailure(400, "chunked requests and Expect are unsupported"));
  }
  if (req.contentLength > static_cast<std::int64_t>(kMaxBody)) return fail(httpFailure(413, "HTTP body too large"));

  auto q = req.target.find('?');
  req.hasQuery = q != std::string::npos;
  req.path = *unescapePath(std::string_view(req.target).substr(0, q));
  return req;
}

Result<std::string> readBody(BufReader& in, const Request& req, std::size_t limit) {
  std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(req.contentLength), limit + 1);
  std::string body(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    auto n = in.read(body.data() + got, want - got);
    if (!n) return fail(httpFailure(400, "incomplete HTTP body"));
    got += *n;
  }
  if (body.size() > limit) return fail(httpFailure(413, "HTTP body too large"));
  return body;
}

std::optional<Headers> endToEndHeaders(const std::optional<Headers>& h) {
  if (!h) return std::nullopt;
  Headers out = *h;
  if (auto it = h->find("Connection"); it != h->end()) {
    for (const std::string& value : it->second) {
      for (const std::string& name : split(value, ",")) {
        std::string key = canonicalHeaderKey(trimView(name));
        if (!key.empty()) out.erase(key);
      }
    }
  }
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                           "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    out.erase(name);
  }
  return out;
}

std::string statusText(int code) {
  // The reason phrases of RFC 9110 and of the other statuses in the IANA registry. 306 and
  // 418 are registered as unused and have none.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return fmt::format("status code {}", code);
  }
}

std::string formatResponse(int status, const std::optional<Headers>& headers, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {:03d} {}\r\n", status, statusText(status));
  if (headers) {
    for (const auto& [name, values] : *headers) {
      for (const std::string& v : values) out += fmt::format("{}: {}\r\n", name, v);
    }
  } else {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return out;
}

}  // namespace vdft::nethernet
