// Data-plane benchmark: the same client workloads through (1) the simulated relay node and a
// tunnel worker, with and without flow control, (2) haproxy in TCP mode and (3) direct
// loopback. Prints a Markdown report. Not a test: figures depend on the machine.
//
// usage: tunnel_bench <dir with bench_relay and bench_worker> [haproxy binary]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_services.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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
    int rc = posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ);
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
  long rssKiB() const {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  void stop() {
    if (pid < 0) return;
    ::close(in);
    for (int i = 0; i < 200; ++i) {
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

int connectTo(const std::string& host, int port) {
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

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}
bool recvAll(int fd, char* p, std::size_t n) {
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
double throughput(const Target& t, int streams, std::size_t total) {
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
Rtt roundTrips(const Target& t, int count, std::size_t size) {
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

double connectionsPerSecond(const Target& t, int count) {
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
std::pair<double, double> udpRate(const Target& t, const bench::Services& svc, int count, std::size_t size) {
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
std::vector<int> openIdle(const Target& t, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(t.host, t.tcpPort);
    char c;
    if (fd < 0 || !sendAll(fd, "Ei", 2) || !recvAll(fd, &c, 1)) break;
    fds.push_back(fd);
  }
  return fds;
}

struct TunnelProcs {
  Child relay, tcpWorker, udpWorker;
  Target target;
};

std::optional<TunnelProcs> startTunnel(const std::string& dir, const std::string& name, const std::string& caps,
                                       const std::string& addr, int controlPort, const bench::Services& svc, bool udp) {
  TunnelProcs p;
  auto relay = Child::spawn({dir + "/bench_relay", addr, std::to_string(controlPort), caps});
  if (!relay || relay->line().rfind("READY", 0) != 0) return std::nullopt;
  p.relay = *relay;
  auto w = Child::spawn({dir + "/bench_worker", addr, std::to_string(controlPort), std::to_string(svc.tcpPort()), "tcp"});
  if (!w || w->line().rfind("READY", 0) != 0) return std::nullopt;
  p.tcpWorker = *w;
  int tcpPublic = 0, udpPublic = 0, dummy = 0;
  if (std::sscanf(p.relay.line().c_str(), "SESSION %d %d", &tcpPublic, &dummy) != 2) return std::nullopt;
  if (udp) {
    auto u = Child::spawn({dir + "/bench_worker", addr, std::to_string(controlPort), std::to_string(svc.udpPort()), "udp"});
    if (!u || u->line().rfind("READY", 0) != 0) return std::nullopt;
    p.udpWorker = *u;
    if (std::sscanf(p.relay.line().c_str(), "SESSION %d %d", &dummy, &udpPublic) != 2) return std::nullopt;
  }
  p.target = Target{name, addr, tcpPublic, udpPublic, {}};
  return p;
}

void stopTunnel(TunnelProcs& p) {
  p.tcpWorker.stop();
  p.udpWorker.stop();
  p.relay.stop();
}

std::optional<Child> startHaproxy(const std::string& bin, int listenPort, int servicePort, const std::string& cfgPath) {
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

int freePort() {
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

struct Row {
  std::string name;
  double mb1 = 0, mb8 = 0, cpuPerGiB = 0, relayCpuPerGiB = 0;
  Rtt rtt;
  double connPerSec = 0, udpPerSec = 0, udpDelivered = 0;
  long rssPerConnBytes = -1;
};

constexpr std::size_t kBulk = std::size_t(1) << 30;  // 1 GiB per throughput run
constexpr int kRoundTrips = 20000;
constexpr int kNewConnections = 2000;
constexpr int kDatagrams = 100000;
constexpr int kIdleConnections = 1000;

Row measure(const Target& t, const bench::Services& svc, Child* daemonSide, Child* relaySide) {
  Row r;
  r.name = t.name;
  double cpu0 = daemonSide ? daemonSide->cpu() : 0, rcpu0 = relaySide ? relaySide->cpu() : 0;
  r.mb1 = throughput(t, 1, kBulk);
  r.mb8 = throughput(t, 8, kBulk);
  if (daemonSide) r.cpuPerGiB = (daemonSide->cpu() - cpu0) / 2.0;  // two GiB were moved
  if (relaySide) r.relayCpuPerGiB = (relaySide->cpu() - rcpu0) / 2.0;
  r.rtt = roundTrips(t, kRoundTrips, 32);
  r.connPerSec = connectionsPerSecond(t, kNewConnections);
  if (t.udpPort != 0) std::tie(r.udpPerSec, r.udpDelivered) = udpRate(t, svc, kDatagrams, 100);
  return r;
}

long idleRss(Child& proc, const Target& t) {
  auto warm = openIdle(t, 10);
  for (int fd : warm) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = proc.rssKiB();
  auto fds = openIdle(t, kIdleConnections);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = proc.rssKiB();
  long n = static_cast<long>(fds.size());
  for (int fd : fds) ::close(fd);
  if (n != kIdleConnections) {
    std::fprintf(stderr, "only %ld idle connections opened\n", n);
    return -1;
  }
  return (after - before) * 1024 / n;
}

std::string fmtOr(double v, const char* f) { return v > 0 ? fmt::format(fmt::runtime(f), v) : "-"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tunnel_bench <bin dir> [haproxy]\n");
    return 2;
  }
  std::string dir = argv[1];
  std::string haproxy = argc > 2 ? argv[2] : "";
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  bench::Services svc;
  std::vector<Row> rows;
  std::string addr = "127.0.0.2";
  int controlPort = freePort();

  // Profiling aid: TUNNEL_BENCH_PROFILE=both|half runs only the bulk transfer of that tunnel
  // path, after printing the worker's pid and giving a profiler time to attach.
  if (const char* prof = std::getenv("TUNNEL_BENCH_PROFILE")) {
    auto p = startTunnel(dir, "profile", prof, addr, controlPort, svc, false);
    if (!p) return 1;
    std::fprintf(stderr, "WORKER_PID %d\n", p->tcpWorker.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu0 = p->tcpWorker.cpu();
    double mb = throughput(p->target, 8, kBulk);
    std::fprintf(stderr, "8 streams: %.0f MB/s, worker %.2f CPU s/GiB\n", mb, p->tcpWorker.cpu() - cpu0);
    stopTunnel(*p);
    return 0;
  }

  for (auto [name, caps] : {std::pair{"tunnel, flow control", "both"}, std::pair{"tunnel, no flow control", "half"}}) {
    auto p = startTunnel(dir, name, caps, addr, controlPort, svc, true);
    if (!p) {
      std::fprintf(stderr, "could not start the tunnel path (%s)\n", name);
      return 1;
    }
    std::fprintf(stderr, "measuring %s\n", name);
    Row r = measure(p->target, svc, &p->tcpWorker, &p->relay);
    stopTunnel(*p);
    // Memory per idle connection in a fresh worker process.
    auto fresh = startTunnel(dir, name, caps, addr, controlPort, svc, false);
    if (fresh) {
      r.rssPerConnBytes = idleRss(fresh->tcpWorker, fresh->target);
      stopTunnel(*fresh);
    }
    rows.push_back(r);
  }

  if (!haproxy.empty()) {
    int port = freePort();
    auto hp = startHaproxy(haproxy, port, svc.tcpPort(), "/tmp/vdft-bench-haproxy.cfg");
    if (hp) {
      std::fprintf(stderr, "measuring haproxy\n");
      Target t{"haproxy (tcp mode)", "127.0.0.1", port, 0, {}};
      Row r = measure(t, svc, &*hp, nullptr);
      hp->stop();
      auto fresh = startHaproxy(haproxy, port, svc.tcpPort(), "/tmp/vdft-bench-haproxy.cfg");
      if (fresh) {
        r.rssPerConnBytes = idleRss(*fresh, t);
        fresh->stop();
      }
      rows.push_back(r);
    } else {
      std::fprintf(stderr, "haproxy did not start\n");
    }
  }

  std::fprintf(stderr, "measuring direct loopback\n");
  rows.push_back(measure(Target{"direct loopback", "127.0.0.1", svc.tcpPort(), svc.udpPort(), {}}, svc, nullptr, nullptr));

  std::printf("| path | 1 stream MB/s | 8 streams MB/s | CPU s/GiB (daemon side) | CPU s/GiB (relay) | RTT mean / p50 / p99 us "
              "| new conn/s | UDP datagrams/s (delivered) | RSS per idle conn |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %.1f / %.1f / %.1f | %s | %s | %s |\n", r.name.c_str(),
                fmtOr(r.mb1, "{:.0f}").c_str(), fmtOr(r.mb8, "{:.0f}").c_str(), fmtOr(r.cpuPerGiB, "{:.2f}").c_str(),
                fmtOr(r.relayCpuPerGiB, "{:.2f}").c_str(), r.rtt.meanUs, r.rtt.p50Us, r.rtt.p99Us,
                fmtOr(r.connPerSec, "{:.0f}").c_str(),
                r.udpPerSec > 0 ? fmt::format("{:.0f} ({:.1f}%)", r.udpPerSec, r.udpDelivered * 100).c_str() : "-",
                r.rssPerConnBytes >= 0 ? fmt::format("{:.1f} KiB", r.rssPerConnBytes / 1024.0).c_str() : "-");
  }
  // Ratios against haproxy, the reference on the same kind of path.
  const Row* hp = nullptr;
  const Row* direct = &rows.back();
  for (auto& r : rows)
    if (r.name.rfind("haproxy", 0) == 0) hp = &r;
  if (hp) {
    std::printf("\n| path | throughput vs haproxy (1 / 8 streams) | RTT vs haproxy | RTT overhead over direct vs haproxy's |\n");
    std::printf("|---|---|---|---|\n");
    for (auto& r : rows) {
      if (&r == hp || &r == direct) continue;
      double ovT = r.rtt.meanUs - direct->rtt.meanUs, ovH = hp->rtt.meanUs - direct->rtt.meanUs;
      std::printf("| %s | %.2fx / %.2fx | %.2fx | %.2fx |\n", r.name.c_str(), r.mb1 / hp->mb1, r.mb8 / hp->mb8,
                  r.rtt.meanUs / hp->rtt.meanUs, ovH > 0 ? ovT / ovH : 0.0);
    }
  }
  return 0;
}
