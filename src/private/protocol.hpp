// Records exchanged with the private-network service: one JSON request and one JSON
// response per connection on its endpoint (a named pipe on Windows, a Unix socket on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vdft::privnet {

inline constexpr int kProtocolSchema = 1;
inline constexpr std::size_t kMaxResponseBytes = 131072;

struct Request {
  int schema = kProtocolSchema;
  std::string operation{};
  std::string workspace{};
  std::string network{};
  std::string peer{};
  std::string userToken{};
  std::string name{};
  bool company = false;
};

struct PeerState {
  std::string nodeId, transport, relayId;
  std::int64_t handshakeAt = 0;
  std::string state, fallbackReason;
};
struct ConnectionTest {
  std::string peerId;
  std::int64_t startedAt = 0, completedAt = 0;
  bool success = false;
};
struct ServiceStatusEntry {
  std::string id, state;
};
struct State {
  std::string networkId, state, transport, relayId, peerId;
  std::int64_t handshakeAt = 0;
  double latencyMs = 0;
  std::string fallbackReason;
  std::uint64_t revision = 0;
  std::int64_t expiresAt = 0;
  bool cachedAuthorization = false;
  std::string error;
  std::vector<std::string> dnsConflicts;
  std::vector<PeerState> peers;
  std::optional<ConnectionTest> test;
  std::vector<ServiceStatusEntry> services;
};
struct SharedService {
  std::string id, name, networkId, networkName, nodeId, deviceName, address, dnsName, deviceDnsName, protocol;
  int portStart = 0, portEnd = 0;
  bool local = false;
  std::string forwarding;
};

struct Response {
  int schema = 0;
  std::string serviceVersion, serviceBuildId;
  bool ok = false;
  std::string error, errorCode, nodeId;
  std::vector<State> states;
  std::vector<std::string> interfaces;  // free-form objects, kept as compact JSON text
  std::vector<SharedService> services;
  // Set only by the development stand-in: it is not the real service and changes nothing.
  std::string developmentNotice;
};

// The service's refusal: "code: message", or the message alone without a code.
struct ResponseError {
  std::string code;
  std::string message;
  std::string text() const { return code.empty() ? message : code + ": " + message; }
};

std::string encodeRequest(const Request& r);
Result<Request> decodeRequest(std::string_view text);
std::string encodeResponse(const Response& r);
Result<Response> decodeResponse(std::string_view text);

// One request on the endpoint; a deadline of none means 30 seconds from now.
Result<Response> Call(std::optional<std::chrono::steady_clock::time_point> deadline, const std::string& endpoint,
                      Request request);

}  // namespace vdft::privnet
