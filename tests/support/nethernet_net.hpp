// Loopback helpers for the NetherNet adapter tests: a raw TCP exchange, a UDP endpoint
// with bounded waits, and a log collector that can wait for a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vdft::nethernet::test {

// A TCP connection to 127.0.0.1:port; every wait is bounded.
class TcpClient {
 public:
  explicit TcpClient(int port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& data);
  // Everything until the peer closes (or the time limit passes).
  std::string readAll(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The last readAll ended because the peer closed, not because its time ran out.
  bool peerClosed() const { return peerClosed_; }
  void shutdownWrite();
  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void resetAndClose();
  void close();

 private:
  int fd_ = -1;
  bool peerClosed_ = false;
};

// One request on its own connection (half-closed after sending); the raw response.
std::string httpExchange(int port, const std::string& request);

struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent; name compared without case
  bool has(const std::string& name) const;
};
ParsedResponse parseResponse(const std::string& raw);

class UdpPeer {
 public:
  explicit UdpPeer(int port = 0);  // bound to 127.0.0.1; port() is 0 when the bind failed
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  int port() const { return port_; }
  void sendTo(int port, const std::vector<std::uint8_t>& data);
  void sendTo(int port, const std::string& data);
  struct Datagram {
    std::string data;
    int fromPort = 0;
  };
  std::optional<Datagram> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

 private:
  int fd_ = -1;
  int port_ = 0;
};

class LogLines {
 public:
  void add(const std::string& line);
  std::vector<std::string> lines() const;
  int count(const std::string& needle) const;
  // True when a line containing `needle` arrived within the limit.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vdft::nethernet::test
