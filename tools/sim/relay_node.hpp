// A simulated relay node: the control endpoint a tunnel worker dials, plus one public TCP
// port and one public UDP port per accepted control connection, relayed through frames.
// Runs on its own thread. The node sends pings of its own when asked to (the client answers
// them; the node never answers the client's). Test hooks can drop control connections, stall
// reading, freeze the node, inject raw bytes and report what arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tunnel/frame.hpp"

namespace vdft::sim {

// What the node knows about a tunnel it accepts.
struct RelayTunnel {
  std::string tunnelId;
  std::string protocol;  // informational; the node opens both public ports either way
};

// Validates a hello's tunnel and control token; nullopt refuses the connection.
using RelayValidator =
    std::function<std::optional<RelayTunnel>(const std::string& tunnelId, const std::string& controlToken)>;

// How the node announces capabilities after accepting a hello.
enum class CapabilityMode {
  none,
  halfCloseOnly,
  both,                   // "tcp_half_close_v1" then "tcp_window_v1"
  windowBeforeHalfClose,  // the wrong order: flow control must stay off
};

struct RelayOptions {
  std::string address = "127.0.0.2";
  int controlPort = 9000;
  CapabilityMode capabilities = CapabilityMode::both;
  RelayValidator validate;  // none: accept every hello
  bool recordFrames = true;  // keep a record of received frames (benchmarks turn it off)
  // Bind the public port a hello asks for (its remote port, for the hello's transport) so
  // users can reach a tunnel at the address the service advertises; falls back to any port
  // when that one is taken.
  bool bindRequestedPort = false;
  // The node's own keep-alive: a ping with a one-byte payload on every control connection
  // this often; zero sends none.
  std::chrono::milliseconds pingInterval{0};
};

// One accepted control connection.
struct RelaySessionInfo {
  std::uint64_t serial = 0;  // order of acceptance
  tunnel::HelloFields hello;
  std::vector<std::string> offeredCapabilities;
  int publicTcpPort = 0;
  int publicUdpPort = 0;
  bool open = true;
  bool flowControl = false;
};

// A frame the node received from a client (payloads over 64 bytes are not kept).
struct ReceivedFrame {
  std::uint64_t session = 0;
  std::uint8_t type = 0;
  std::uint32_t connId = 0;
  std::size_t length = 0;
  tunnel::Bytes payload;
};

class RelayNode {
 public:
  explicit RelayNode(RelayOptions options);
  ~RelayNode();
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  // Listens on address:controlPort and starts the node's thread.
  Status start();
  void stop();
  const RelayOptions& options() const;

  std::vector<RelaySessionInfo> sessions() const;
  // Waits until a control connection for the tunnel has been accepted (and is open).
  std::optional<RelaySessionInfo> waitForSession(const std::string& tunnelId, std::chrono::milliseconds limit) const;
  std::vector<ReceivedFrame> received() const;
  // Waits until `pred` holds for the received frames.
  bool waitForFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                     std::chrono::milliseconds limit) const;
  std::size_t openControlConnections() const;

  // Test hooks.
  void dropControl();                     // closes every control connection
  void stallReading(bool stalled);         // stops (or resumes) reading control connections
  // A frozen node behaves like a stopped process whose sockets stay open: it accepts, reads,
  // sends and pings nothing (the kernel still completes connects and buffers what arrives)
  // until it is thawed. Returns when the change has taken effect on the node's thread.
  void freeze(bool frozen);
  bool frozen() const;
  void sendRaw(const tunnel::Bytes& bytes);  // writes raw bytes on every open control connection
  void sendFrame(std::uint8_t type, std::uint32_t connId, const tunnel::Bytes& payload);

  struct Impl;  // internal, shared with the per-connection relaying

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vdft::sim
