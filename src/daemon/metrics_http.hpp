// The little HTTP/1.x the metrics endpoint speaks: one request head, no body, one answer,
// then the connection closes. Pure text handling; the sockets live in metrics_server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vdft::daemon {

struct HttpRequestHead {
  std::string method;
  std::string path;  // the target without its query (of an absolute-form target, its path; or "*")
  bool hasBody = false;  // a Content-Length other than 0, or a Transfer-Encoding
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};  // beyond the usual ones
};

// One past the blank line that ends the head in `buf` (CRLF or bare LF lines), or nullopt
// while it has not arrived.
std::optional<std::size_t> headEnd(std::string_view buf);
// Whether the first line of `buf` is complete and cannot start a valid request: such a
// request is answered at once instead of waiting for the rest of its head.
bool requestLineRefused(std::string_view buf);
// Parses a whole head (as headEnd delimits it). Errors are answered 400.
Result<HttpRequestHead> parseRequestHead(std::string_view head);

// The response as written: status line, Content-Type, Content-Length, Connection: close,
// the extra headers, then the body unless `headOnly` (a HEAD request).
std::string formatAnswer(const HttpAnswer& a, bool headOnly);
std::string_view reasonPhrase(int status);

}  // namespace vdft::daemon
