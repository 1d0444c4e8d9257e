// Load generators and process helpers shared by the benchmarks: child processes with their
// CPU time and memory read from /proc, TCP throughput, round trips, connection rate, UDP rate,
// idle connections, and haproxy as the TCP reference.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_services.hpp"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A child process with a pipe on its standard input (closing it ends the child) and one on
// its standard output (for its status lines).
struct Child {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  static std::optional<Child> spawn(const std::vector<std::string>& argv) {
    int inPipe[2], outPipe[2];
    if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, inPipe[1]);
    posix_spawn_file_actions_addclose(&fa, outPipe[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    int rc = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (rc != 0) return std::nullopt;
    c.in = inPipe[1];
    c.out = ::fdopen(outPipe[0], "r");
    return c;
  }
  std::string line() {
    char buf[256];
    if (std::fgets(buf, sizeof buf, out) == nullptr) return "";
    return buf;
  }
  // User + system CPU seconds so far.
  double cpu() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;  // gone already
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
      rest >> field;
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  // The same for the process and every live descendant (sshd serves each login in a child).
  double treeCpu() const {
    double sum = 0;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      sum += Child{p, -1, nullptr}.cpu();
      std::ifstream kids(fmt::format("/proc/{}/task/{}/children", p, p));
      for (pid_t k; kids >> k;) todo.push_back(k);
    }
    return sum;
  }
  long rssKiB() const {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  // Closes its input (the benchmark's own helpers leave then), then asks with SIGTERM, then kills.
  void stop() {
    if (pid < 0) return;
    ::close(in);
    for (int i = 0; i < 300 && pid > 0; ++i) {
      if (i == 100) ::kill(pid, SIGTERM);
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
    pid = -1;
  }
};

inline int connectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}
inline bool recvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

struct Target {
  std::string name;
  std::string host;
  int tcpPort = 0;
  int udpPort = 0;  // 0: no UDP on this path
  std::vector<Child*> procs;  // processes whose CPU is charged to this path (daemon side first)
};

// Streams `total` bytes to the discard service over `streams` connections; returns MB/s,
// or a negative value on failure.
inline double throughput(const Target& t, int streams, std::size_t total) {
  std::size_t per = total / streams;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      int fd = connectTo(t.host, t.tcpPort);
      if (fd < 0) {
        failures++;
        return;
      }
      std::vector<char> buf(256 * 1024, 'x');
      buf[0] = 'S';
      std::size_t left = per + 1;
      while (left > 0) {
        std::size_t n = std::min(left, buf.size());
        if (!sendAll(fd, buf.data(), n)) {
          failures++;
          break;
        }
        buf[0] = 'x';
        left -= n;
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  double secs = secondsSince(start);
  if (failures) return -1;
  return double(per * streams) / secs / 1e6;
}

struct Rtt {
  double meanUs = 0, p50Us = 0, p99Us = 0;
};
inline Rtt roundTrips(const Target& t, int count, std::size_t size) {
  Rtt r;
  int fd = connectTo(t.host, t.tcpPort);
  if (fd < 0) return r;
  sendAll(fd, "E", 1);
  std::vector<char> msg(size, 'r'), back(size);
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count + 100; ++i) {
    auto s = Clock::now();
    if (!sendAll(fd, msg.data(), size) || !recvAll(fd, back.data(), size)) break;
    if (i >= 100) us.push_back(secondsSince(s) * 1e6);  // the first hundred warm up
  }
  ::close(fd);
  if (us.empty()) return r;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  r.meanUs = sum / us.size();
  r.p50Us = us[us.size() / 2];
  r.p99Us = us[us.size() * 99 / 100];
  return r;
}

inline double connectionsPerSecond(const Target& t, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(t.host, t.tcpPort);
    if (fd < 0) return -1;
    char c;
    if (!sendAll(fd, "Ex", 2) || !recvAll(fd, &c, 1)) {
      ::close(fd);
      return -1;
    }
    ::close(fd);
  }
  return count / secondsSince(start);
}

// Sends `count` datagrams as fast as the socket takes them; returns delivered per second
// and the delivered fraction.
inline std::pair<double, double> udpRate(const Target& t, const Services& svc, int count, std::size_t size) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(t.udpPort));
  ::inet_pton(AF_INET, t.host.c_str(), &a.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> d(size, 'u');
  std::uint64_t before = svc.udpDatagrams();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    ::send(fd, d.data(), d.size(), 0);
    // Paced in bursts: the aim is the relaying rate, not the kernel's drop behaviour.
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::uint64_t last = 0;
  auto lastChange = Clock::now();
  while (secondsSince(lastChange) < 0.3) {
    std::uint64_t now = svc.udpDatagrams() - before;
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double secs = std::chrono::duration<double>(lastChange - start).count();
  ::close(fd);
  return {double(last) / secs, double(last) / count};
}

// Opens `count` connections that each complete one echo, then holds them idle.
inline std::vector<int> openIdle(const Target& t, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(t.host, t.tcpPort);
    char c;
    if (fd < 0 || !sendAll(fd, "Ei", 2) || !recvAll(fd, &c, 1)) break;
    fds.push_back(fd);
  }
  return fds;
}

inline std::optional<Child> startHaproxy(const std::string& bin, int listenPort, int servicePort, const std::string& cfgPath) {
  std::ofstream cfg(cfgPath);
  cfg << "global\n  maxconn 8000\n  nbthread 1\n"
      << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n"
      << "frontend fe\n  bind 127.0.0.1:" << listenPort << "\n  default_backend be\n"
      << "backend be\n  server s1 127.0.0.1:" << servicePort << "\n";
  cfg.close();
  auto c = Child::spawn({bin, "-db", "-q", "-f", cfgPath});
  if (!c) return std::nullopt;
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo("127.0.0.1", listenPort);
    if (fd >= 0) {
      ::close(fd);
      return c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c->stop();
  return std::nullopt;
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}


}  // namespace bench
