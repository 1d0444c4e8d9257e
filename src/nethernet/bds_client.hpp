// The HTTP/1.1 client for requests to the Bedrock server: every connection goes to the
// fixed backend address whatever the URL says (and only when the local-target check lets
// it), one request per connection, no redirects, no transparent decompression, and bounded
// connect, header and overall times.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nethernet/http.hpp"
#include "nethernet/sdp.hpp"

namespace vdft::nethernet {

struct BdsRequest {
  std::string method;
  std::string target;  // path and query
  Headers headers;
  std::string body;
};

struct BdsResponse {
  int status = 0;
  Headers headers;
  std::string body;         // at most bodyLimit + 1 bytes
  bool bodyFailed = false;  // the body could not be read to its end
};

struct BdsLimits {
  std::chrono::steady_clock::duration connect;
  std::chrono::steady_clock::duration responseHeader;
  std::chrono::steady_clock::time_point deadline;  // the whole exchange, body included
  std::size_t bodyLimit = kMaxBody;
};

// The request line, Host (the backend address), headers, Content-Length where needed and
// "Connection: close".
std::string formatBdsRequest(const UdpAddr& backend, const BdsRequest& req);

Result<BdsResponse> bdsRoundTrip(const UdpAddr& backend, const BdsRequest& req, const BdsLimits& limits,
                                 int cancelFd);

// The code of the error for a response head above the request head's limit (32,768 bytes):
// an answer the proxy refuses, not a server it could not reach.
inline constexpr std::string_view kBdsHeadTooLarge = "bds_head_too_large";

// Parses a response head and body from a buffered reader (split out for tests and fuzzing).
// `onHead` runs once the head is complete, before the body is read.
Result<BdsResponse> readBdsResponse(BufReader& in, std::string_view method, std::size_t bodyLimit,
                                    const std::function<void()>& onHead = {});

}  // namespace vdft::nethernet
