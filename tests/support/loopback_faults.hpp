// Loopback peers that misbehave at the connection level, for the request engine's tests:
// a keep-alive server that drops a reused connection after reading a POST on it, and a
// listener whose accept queue is full, so that new connections are never set up.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vdft::test {

// A keep-alive HTTP/1.1 server that drops a reused connection right after reading a POST on
// it, the way a server or middlebox closes an idle connection just as a request arrives.
// It records every request it read and the connection it came on.
class DroppingServer {
 public:
  struct Seen {
    std::string method, path;
    int connection;
  };
  DroppingServer();
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen();
  int connections();

 private:
  void acceptLoop();
  // Reads requests until the peer closes, answering each, except a POST that is not the
  // connection's first request: that one is read whole and then the connection is closed.
  void serve(int c, int id);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int nextConn_ = 0;
};

// A loopback listener that never accepts, with its accept queue filled by connections of
// its own: the system drops every further connection attempt (no answer, no refusal), so a
// client's connect can only time out. Fullness is read from the listener's own queue
// counters, not guessed from how long a connect takes.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Whether the queue was filled; the constructor reports why not as a test failure.
  bool ready() const { return ready_; }
  // "127.0.0.1:<port>"
  std::string address() const { return address_; }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
  std::string address_;
  bool ready_ = false;
};

}  // namespace vdft::test
