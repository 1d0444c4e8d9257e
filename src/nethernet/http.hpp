// The HTTP/1.1 pieces of the signaling proxy: the strict request reader, header filtering
// and the response writer. Everything here is plain text handling; the sockets live in the
// adapter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "nethernet/limits.hpp"
#include "nethernet/stream.hpp"

namespace vdft::nethernet {

// Header names in canonical form ("Content-Type") with their values in arrival order.
using Headers = std::map<std::string, std::vector<std::string>>;

std::string canonicalHeaderKey(std::string_view name);
// The first value of a header, or "".
std::string headerGet(const Headers& h, std::string_view name);

// The payload of an error that carries the HTTP status to answer with.
struct HttpFailure {
  int code = 0;
};
Error httpFailure(int code, std::string message);
// The status of an httpFailure error, or nullopt.
std::optional<int> httpFailureCode(const Error& e);

// Error codes of the two outcomes that are not answered.
inline constexpr std::string_view kTlsProbe = "tls_probe";
inline constexpr std::string_view kEndOfStream = "end_of_stream";

struct Request {
  std::string method;
  std::string target;    // as received: path and query
  std::string path;      // unescaped path
  bool hasQuery = false;
  int protoMajor = 1;
  int protoMinor = 1;
  Headers headers;       // without Host, which is kept apart
  std::string host;
  std::int64_t contentLength = 0;
};

// Reads one request head from `in` and leaves `in` at the start of the body.
Result<Request> readRequest(BufReader& in);
// Reads the request body (exactly contentLength bytes, at most `limit` + 1 of them).
Result<std::string> readBody(BufReader& in, const Request& req, std::size_t limit);

// Percent-decodes a request path; nullopt for an invalid escape.
std::optional<std::string> unescapePath(std::string_view path);
// True when the target can be placed into a URL: printable ASCII, valid escapes in the path.
bool validTarget(std::string_view target);

// Hop-by-hop headers removed; nullopt in, nullopt out.
std::optional<Headers> endToEndHeaders(const std::optional<Headers>& h);

// The standard reason phrase of a status; "status code N" for one that has none.
std::string statusText(int code);
// A whole HTTP/1.1 response; absent headers mean only a plain-text Content-Type.
std::string formatResponse(int status, const std::optional<Headers>& headers, std::string_view body);

}  // namespace vdft::nethernet
