// The HTTP transport under the API client: libcurl with a connection cache shared by every
// request of one client, per-attempt time limits and the failure kinds the client needs to
// decide about fail-over. No proxy is consulted and no redirect is followed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vdft::api {

// At most this much of a response body is read; the rest is cut off without an error.
inline constexpr std::size_t kMaxResponseBody = 8u << 20;

struct TransportTiming {
  std::chrono::milliseconds connect{5'000};          // TCP connection set-up
  std::chrono::milliseconds tlsHandshake{5'000};
  std::chrono::milliseconds responseHeaders{20'000};  // from sending the request to the first header
  std::chrono::seconds keepAlive{30};                  // TCP keep-alive period
  int maxIdlePerHost = 4;
};

// Name resolution for tests: returns the addresses of a host name. Unset = the system resolver.
using ResolveFn = std::function<Result<std::vector<std::string>>(const std::string& host)>;

enum class FailKind {
  None,     // a response arrived (status and body are set)
  Timeout,  // the attempt's time limit expired
  Dns,      // name resolution failed
  Tls,      // the server certificate failed verification
  Dial,     // the connection could not be set up
  Other,    // any other transport or body-reading error
};

struct SendResult {
  int status = 0;
  std::string body;
  FailKind kind = FailKind::None;
  std::string text;  // the failure's text (without the kind's prefix)
};

struct SendRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds limit{12'000};
  // On a connection of its own: curl silently sends a request again on a new connection
  // when a reused one dies after the request went out, which a request that must reach the
  // service at most once cannot allow. A new connection is never retried that way; it is
  // closed after the request.
  bool freshConnection = false;
};

class Transport {
 public:
  explicit Transport(TransportTiming timing = {}, ResolveFn resolve = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Thread-safe; blocks for at most the request's limit.
  SendResult send(const SendRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdft::api
