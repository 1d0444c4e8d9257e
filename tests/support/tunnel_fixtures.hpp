// Helpers for the tunnel tests: loopback relay addresses, captured log lines, and small
// blocking local services (TCP echo with configurable pace, UDP echo, a raw client).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vdft::testing {

// A loopback address no other test process uses: 127.<pid bits>.<counter>.
std::string nextLoopbackAddress();

// Captures the process log while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::size_t count(const std::string& needle) const;
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit, std::size_t times = 1) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A TCP service on 127.0.0.1 (port chosen by the system) served by a thread per connection.
class TcpService {
 public:
  enum class Mode {
    echo,       // echo until end of stream, then shut the sending side and close
    slowEcho,   // echo with a pause before every read
    noRead,     // accept and never read
    replyAfterEOF,  // read to end of stream, then answer "got <n> bytes" and close
    digestAfterEOF,  // read to end of stream, then answer "<n> <fnv1a in hex>" and close
    http,           // answer one HTTP request with `httpBody`, then close
  };
  std::string httpBody;
  // `pause` is slowEcho's delay before every read; `startDelay` holds off the first read.
  explicit TcpService(Mode mode, std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                      int receiveBuffer = 0, std::chrono::milliseconds startDelay = std::chrono::milliseconds(0));
  ~TcpService();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  void stop();

 private:
  void serve(int fd);
  Mode mode_;
  std::chrono::milliseconds pause_;
  std::chrono::milliseconds startDelay_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// UDP echo on 127.0.0.1 (on `port`, or one the system chooses); counts datagrams and
// remembers senders' ports.
class UdpEcho {
 public:
  explicit UdpEcho(bool answer = true, int port = 0);
  ~UdpEcho();
  int port() const { return port_; }
  int received() const { return received_.load(); }
  std::vector<int> senderPorts() const;

 private:
  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  mutable std::mutex mu_;
  std::vector<int> senders_;
  std::thread thread_;
};

// Blocking client sockets with a receive time limit so a stuck test fails instead of hanging.
int connectTcp(const std::string& host, int port, std::chrono::milliseconds recvLimit = std::chrono::seconds(20));
// A UDP socket connected to host:port, receiving with the time limit (-1 on failure).
int connectUdp(const std::string& host, int port, std::chrono::milliseconds recvLimit = std::chrono::seconds(10));
bool sendAll(int fd, const void* data, std::size_t n);
// Reads until end of stream (or error); returns false on error or time limit.
bool readToEnd(int fd, std::vector<std::uint8_t>& out);
bool readExactly(int fd, void* data, std::size_t n);
// Sends `msg` to an echo and returns what came back in its length ("" when the exchange failed).
std::string echoed(int fd, const std::string& msg);
// A port on 127.0.0.1 with nothing listening.
int unusedPort();

// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> patternBytes(std::size_t n, std::uint32_t seed);
std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n, std::uint64_t h = 1469598103934665603ull);

// Polls `pred` until it holds or the limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace vdft::testing
