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

#include "bench_load.hpp"

extern char** environ;

namespace {

using namespace bench;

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
