// Product-path benchmark: the same client workloads through the path a user runs — a client,
// the simulator's relay node, `vdft daemon` started by `vdft connect --detach`, the local
// service — side by side in one run with haproxy (TCP), `ssh -R` (two processes in the path,
// like relay + daemon), nginx's stream proxy (UDP) and direct loopback. Prints Markdown.
// Not a test: figures depend on the machine. Run it through bench/run-product-bench.sh, which
// puts it in a private network namespace (the relay node listens on 127.0.0.2:9000).
//
// usage: product_bench <build dir> [--haproxy BIN] [--nginx BIN --nginx-stream-module SO]
//                      [--sshd BIN --ssh BIN --ssh-keygen BIN] [--before DIR]
// --before DIR measures a second product path from the vdft and vdft-sim in DIR (an earlier
// build) in the same run, so a change's effect is compared on the same machine and load.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "bench_load.hpp"

using namespace bench;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBulk = std::size_t(1) << 30;  // 1 GiB per throughput run
constexpr int kRepeats = 3;                          // throughput figures are medians of three
constexpr int kRoundTrips = 20000;
constexpr int kNewConnections = 2000;
constexpr int kIdleConnections = 1000;
constexpr int kUdpRates[] = {10000, 50000, 200000};
constexpr double kUdpSeconds = 2.0;
constexpr std::size_t kDatagram = 100;
constexpr const char* kRelay = "127.0.0.2";

// Starts a long-running program with its output in `log` and no input.
std::optional<Child> spawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  int rc = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  return c;
}

// Runs a command to completion (bounded), returning its exit status (-1 when it had to be killed).
int runCommand(const std::vector<std::string>& argv, const std::string& log, int seconds = 60) {
  auto c = spawnLogged(argv, log);
  if (!c) return -1;
  int status = 0;
  for (int i = 0; i < seconds * 100; ++i) {
    if (::waitpid(c->pid, &status, WNOHANG) == c->pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(c->pid, SIGKILL);
  ::waitpid(c->pid, nullptr, 0);
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Waits until the TCP path echoes a byte (the far end is really relaying).
bool waitForEcho(const std::string& host, int port, int seconds = 15) {
  for (int i = 0; i < seconds * 20; ++i) {
    int fd = connectTo(host, port);
    if (fd >= 0) {
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c = 0;
      bool ok = sendAll(fd, "Ew", 2) && recvAll(fd, &c, 1) && c == 'w';
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool waitForUdpEcho(const std::string& host, int port, int seconds = 15) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  bool ok = false;
  for (int i = 0; i < seconds * 10 && !ok; ++i) {
    (void)::send(fd, "Eping", 5, 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buf[16];
      ok = ::recv(fd, buf, sizeof buf, 0) == 5;
      // Refused (nothing listens yet) wakes the poll at once: wait before the next try.
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ::close(fd);
  return ok;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct UdpFigures {
  double lossPct = -1;
  double cpuPerMillion = -1;  // daemon-side CPU seconds per million datagrams sent (both directions counted once)
  // The same CPU per million datagrams that came back: a proxy that leaves datagrams to be
  // dropped by the kernel unread spends nothing on them, which the figure above hides.
  double cpuPerMillionDelivered = -1;
};

// Sends datagrams of kDatagram bytes at `rate` per second for kUdpSeconds to an echoing path and
// counts the echoes that come back.
UdpFigures udpRoundTrip(const std::string& host, int port, int rate, Child* charged) {
  UdpFigures r;
  if (port == 0) return r;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    char buf[2048];
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) got++;
    }
  });
  const auto total = static_cast<std::uint64_t>(rate * kUdpSeconds);
  std::vector<char> d(kDatagram, 'u');
  d[0] = 'E';
  double cpu0 = charged ? charged->cpu() : 0;
  auto start = Clock::now();
  // Paced by sleeping, as a real sender is: a spinning one takes a core from the path it
  // measures, which on a small machine decides the result. The timer slack is lowered so
  // that the sleeps end when asked.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  for (std::uint64_t i = 0; i < total; ++i) {
    if (i % 16 == 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / rate));
      std::this_thread::sleep_until(due);  // returns at once when behind
    }
    (void)::send(fd, d.data(), d.size(), 0);
  }
  // A sender that fell behind offered a lower rate than the row says.
  if (const double took = secondsSince(start); took > kUdpSeconds * 1.02)
    std::fprintf(stderr, "udp at %d/s: sending took %.2f s, not %.2f s\n", rate, took, kUdpSeconds);
  std::uint64_t last = got.load();
  auto lastChange = Clock::now();
  while (secondsSince(lastChange) < 0.5 && got.load() < total) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got.load() != last) {
      last = got.load();
      lastChange = Clock::now();
    }
  }
  done = true;
  receiver.join();
  ::close(fd);
  if (charged) {
    const double cpu = charged->cpu() - cpu0;
    r.cpuPerMillion = cpu / (double(total) / 1e6);
    if (got.load() > 0) r.cpuPerMillionDelivered = cpu / (double(got.load()) / 1e6);
  }
  r.lossPct = 100.0 * (1.0 - double(got.load()) / double(total));
  if (r.lossPct < 0) r.lossPct = 0;
  return r;
}

struct Path {
  std::string name;
  std::string host;
  int tcpPort = 0;
  int udpPort = 0;
  Child* daemonSide = nullptr;  // the process whose CPU and memory are the product's share
  Child* relaySide = nullptr;
};

struct Figures {
  double gbit1 = -1, gbit8 = -1, cpuPerGB = -1, relayCpuPerGB = -1;
  Rtt rtt;
  double connPerSec = -1;
  long rssPerConn = -1;
  std::map<int, UdpFigures> udp;
};

long idleRssPerConn(const Path& p) {
  if (!p.daemonSide) return -1;
  auto warm = openIdle(Target{p.name, p.host, p.tcpPort, 0, {}}, 10);
  for (int fd : warm) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = p.daemonSide->rssKiB();
  auto fds = openIdle(Target{p.name, p.host, p.tcpPort, 0, {}}, kIdleConnections);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = p.daemonSide->rssKiB();
  long n = static_cast<long>(fds.size());
  for (int fd : fds) ::close(fd);
  if (n != kIdleConnections) {
    std::fprintf(stderr, "%s: only %ld idle connections opened\n", p.name.c_str(), n);
    return -1;
  }
  return (after - before) * 1024 / n;
}

Figures measure(const Path& p) {
  Figures f;
  std::fprintf(stderr, "measuring %s\n", p.name.c_str());
  // PRODUCT_BENCH_UDP_ONLY=1 skips the TCP figures (iterating on the UDP path).
  if (p.tcpPort != 0 && !std::getenv("PRODUCT_BENCH_UDP_ONLY")) {
    // First, while no bulk transfer has left freed memory behind for the connections to reuse.
    f.rssPerConn = idleRssPerConn(p);
    Target t{p.name, p.host, p.tcpPort, 0, {}};
    std::vector<double> one, eight;
    double cpu0 = p.daemonSide ? p.daemonSide->cpu() : 0, rcpu0 = p.relaySide ? p.relaySide->treeCpu() : 0;
    for (int i = 0; i < kRepeats; ++i) {
      // PRODUCT_BENCH_STREAMS=1|8 runs only that one of the two (profiling one of them).
      const char* only = std::getenv("PRODUCT_BENCH_STREAMS");
      if (only == nullptr || std::string(only) == "1") one.push_back(throughput(t, 1, kBulk));
      if (only == nullptr || std::string(only) == "8") eight.push_back(throughput(t, 8, kBulk));
    }
    const double gb = double(one.size() + eight.size()) * double(kBulk) / 1e9;
    if (p.daemonSide) f.cpuPerGB = (p.daemonSide->cpu() - cpu0) / gb;
    if (p.relaySide) f.relayCpuPerGB = (p.relaySide->treeCpu() - rcpu0) / gb;
    auto gbit = [](double mbs) { return mbs > 0 ? mbs * 8 / 1000 : -1; };
    bool failed = std::any_of(one.begin(), one.end(), [](double v) { return v < 0; }) ||
                  std::any_of(eight.begin(), eight.end(), [](double v) { return v < 0; });
    if (!failed) {
      f.gbit1 = gbit(median(one));
      f.gbit8 = gbit(median(eight));
    }
    f.rtt = roundTrips(t, kRoundTrips, 32);
    f.connPerSec = connectionsPerSecond(t, kNewConnections);
  }
  for (int rate : kUdpRates) f.udp[rate] = udpRoundTrip(p.host, p.udpPort, rate, p.daemonSide);
  return f;
}

std::string num(double v, const char* f) { return v >= 0 ? fmt::format(fmt::runtime(f), v) : "–"; }

// --- the product path -------------------------------------------------------------------------

struct Product {
  Child sim, daemon;
  int tcpPort = 38080, udpPort = 38081;
  std::string home;
};

std::optional<Product> startProduct(const std::string& build, const std::string& work, const Services& svc) {
  Product p;
  p.home = work + "/home";
  fs::create_directories(p.home);
  nlohmann::json scenario = {
      {"relays", {kRelay}},
      {"settings", {{"device_code_interval", 1}, {"device_code_expires_in", 600}}},
      {"plans", {{{"id", "plan_pro"}, {"name", "PRO"}, {"tunnel_limit", 25}, {"single_active_device", false}}}},
      {"accounts",
       {{{"email", "bench@veldrift.test"},
         {"username", "bench"},
         {"password", "bench-password"},
         {"plan", "plan_pro"},
         {"demo", true},
         {"tunnels",
          {{{"name", "bench tcp"}, {"protocol", "tcp"}, {"local_port", svc.tcpPort()}, {"remote_port", p.tcpPort},
            {"node_name", "local-1"}},
           {{"name", "bench udp"}, {"protocol", "udp"}, {"local_port", svc.udpPort()}, {"remote_port", p.udpPort},
            {"node_name", "local-1"}}}}}}}};
  std::ofstream(work + "/scenario.json") << scenario.dump(2);
  auto sim = spawnLogged({build + "/vdft-sim", "--scenario", work + "/scenario.json", "--ready-file", work + "/ready.json"},
                         work + "/sim.log");
  if (!sim) return std::nullopt;
  p.sim = *sim;
  std::string api;
  for (int i = 0; i < 200 && api.empty(); ++i) {
    auto j = nlohmann::json::parse(readFile(work + "/ready.json"), nullptr, false);
    if (j.is_object() && j.contains("api")) api = j["api"].get<std::string>();
    if (api.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (api.empty()) {
    std::fprintf(stderr, "vdft-sim did not start:\n%s\n", readFile(work + "/sim.log").c_str());
    return std::nullopt;
  }
  ::setenv("HOME", p.home.c_str(), 1);
  ::setenv("VDFT_DEV", "1", 1);
  ::setenv("VDFT_API_BASE", api.c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  const std::string vdft = build + "/vdft";
  const std::string log = work + "/vdft.log";
  if (runCommand({vdft, "login"}, log) != 0 || runCommand({vdft, "connect", "bench tcp", "--detach"}, log) != 0 ||
      runCommand({vdft, "connect", "bench udp", "--detach"}, log) != 0) {
    std::fprintf(stderr, "the product path did not start:\n%s\n", readFile(log).c_str());
    return std::nullopt;
  }
  auto info = nlohmann::json::parse(readFile(p.home + "/.veldrift/daemon.json"), nullptr, false);
  if (!info.is_object() || !info.contains("pid")) return std::nullopt;
  p.daemon.pid = info["pid"].get<int>();
  if (!waitForEcho(kRelay, p.tcpPort) || !waitForUdpEcho(kRelay, p.udpPort)) {
    std::fprintf(stderr, "the tunnels did not relay:\n%s\n", readFile(log).c_str());
    return std::nullopt;
  }
  return p;
}

void stopProduct(Product& p, const std::string& build, const std::string& work) {
  (void)runCommand({build + "/vdft", "daemon", "stop"}, work + "/vdft.log", 20);
  // The daemon is not our child: wait for it to go, then make sure.
  for (int i = 0; i < 200 && ::kill(p.daemon.pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::kill(p.daemon.pid, SIGKILL);
  p.sim.stop();
}

// --- the references -----------------------------------------------------------------------------

std::optional<Child> startNginx(const std::string& bin, const std::string& module, const std::string& work, int port,
                                int target) {
  std::ofstream cfg(work + "/nginx.conf");
  cfg << "load_module " << module << ";\n"
      << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << work << "/nginx.pid;\nerror_log " << work << "/nginx.err;\n"
      << "events { worker_connections 4096; }\n"
      << "stream { server { listen 127.0.0.1:" << port << " udp; proxy_pass 127.0.0.1:" << target
      << "; proxy_timeout 30s; } }\n";
  cfg.close();
  auto c = spawnLogged({bin, "-p", work, "-c", work + "/nginx.conf"}, work + "/nginx.log");
  if (!c || !waitForUdpEcho("127.0.0.1", port, 5)) {
    std::fprintf(stderr, "nginx did not relay:\n%s%s\n", readFile(work + "/nginx.log").c_str(),
                 readFile(work + "/nginx.err").c_str());
    if (c) c->stop();
    return std::nullopt;
  }
  return c;
}

struct Ssh {
  Child sshd, client;
  int port = 0;
};

std::optional<Ssh> startSshReverse(const std::string& sshd, const std::string& ssh, const std::string& keygen,
                                   const std::string& work, int target) {
  Ssh s;
  const std::string dir = work + "/ssh";
  fs::create_directories(dir);
  if (runCommand({keygen, "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host"}, dir + "/keygen.log") != 0 ||
      runCommand({keygen, "-q", "-t", "ed25519", "-N", "", "-f", dir + "/user"}, dir + "/keygen.log") != 0) {
    return std::nullopt;
  }
  fs::copy_file(dir + "/user.pub", dir + "/authorized_keys", fs::copy_options::overwrite_existing);
  const int sshPort = freePort();
  s.port = freePort();
  std::ofstream cfg(dir + "/sshd_config");
  cfg << "Port " << sshPort << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host\nPidFile " << dir
      << "/sshd.pid\nAuthorizedKeysFile " << dir << "/authorized_keys\nStrictModes no\nUsePAM no\n"
      << "PermitRootLogin yes\nPasswordAuthentication no\nAllowTcpForwarding yes\n"
      << "Ciphers aes128-gcm@openssh.com\n";
  cfg.close();
  auto d = spawnLogged({sshd, "-D", "-e", "-f", dir + "/sshd_config"}, dir + "/sshd.log");
  if (!d) return std::nullopt;
  s.sshd = *d;
  const passwd* pw = ::getpwuid(::getuid());
  std::string user = pw ? pw->pw_name : "root";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto c = spawnLogged({ssh, "-N", "-F", "/dev/null", "-i", dir + "/user", "-o", "StrictHostKeyChecking=no", "-o",
                        "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-o", "BatchMode=yes", "-c",
                        "aes128-gcm@openssh.com", "-p", std::to_string(sshPort), "-R",
                        fmt::format("127.0.0.1:{}:127.0.0.1:{}", s.port, target), user + "@127.0.0.1"},
                       dir + "/ssh.log");
  if (!c || !waitForEcho("127.0.0.1", s.port, 10)) {
    std::fprintf(stderr, "ssh -R did not relay:\n%s%s\n", readFile(dir + "/sshd.log").c_str(),
                 readFile(dir + "/ssh.log").c_str());
    if (c) c->stop();
    s.sshd.stop();
    return std::nullopt;
  }
  s.client = *c;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: product_bench <build dir> [--haproxy BIN] [--nginx BIN --nginx-stream-module SO] "
                         "[--sshd BIN --ssh BIN --ssh-keygen BIN]\n");
    return 2;
  }
  std::string build = fs::absolute(argv[1]).string();
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/vdft-product-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  Services svc;

  std::vector<std::pair<std::string, Figures>> rows;
  // PRODUCT_BENCH_ONLY=vdft|haproxy|ssh|nginx|direct measures one path (profiling, debugging).
  const char* only = std::getenv("PRODUCT_BENCH_ONLY");
  auto wanted = [&](const char* name) { return only == nullptr || std::string(only) == name; };

  std::uintmax_t logBytes = 0;
  std::vector<std::pair<std::string, std::string>> products;  // row name, build dir
  if (opt.count("--before")) products.emplace_back("vdft before (relay node + daemon)", fs::absolute(opt["--before"]).string());
  products.emplace_back("vdft (relay node + daemon)", build);
  for (auto& [rowName, productBuild] : products) {
  if (!wanted("vdft")) break;
  const std::string productWork = work + "/" + std::to_string(rows.size());
  auto product = startProduct(productBuild, productWork, svc);
  if (!product) return 1;
  if (const char* prof = std::getenv("PRODUCT_BENCH_PAUSE")) {
    // Time to attach a profiler: perf record -g -p <pid>.
    std::fprintf(stderr, "DAEMON_PID %d\n", product->daemon.pid);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(prof)));
  }
  rows.emplace_back(rowName, measure(Path{"vdft", kRelay, product->tcpPort, product->udpPort, &product->daemon,
                                          &product->sim}));
  // The daemon's log after the run: what a user would see of the load.
  const std::string daemonLog = product->home + "/.veldrift/daemon.log";
  logBytes = fs::exists(daemonLog) ? fs::file_size(daemonLog) : 0;
  stopProduct(*product, productBuild, productWork);
  }

  if (wanted("haproxy") && opt.count("--haproxy")) {
    int port = freePort();
    if (auto hp = startHaproxy(opt["--haproxy"], port, svc.tcpPort(), work + "/haproxy.cfg")) {
      rows.emplace_back("haproxy (tcp mode)", measure(Path{"haproxy", "127.0.0.1", port, 0, &*hp, nullptr}));
      hp->stop();
    }
  }
  if (wanted("ssh") && opt.count("--sshd") && opt.count("--ssh") && opt.count("--ssh-keygen")) {
    if (auto s = startSshReverse(opt["--sshd"], opt["--ssh"], opt["--ssh-keygen"], work, svc.tcpPort())) {
      rows.emplace_back("ssh -R (aes128-gcm)", measure(Path{"ssh -R", "127.0.0.1", s->port, 0, &s->client, &s->sshd}));
      s->client.stop();
      s->sshd.stop();
    }
  }
  if (wanted("nginx") && opt.count("--nginx") && opt.count("--nginx-stream-module")) {
    int port = freePort();
    if (auto ng = startNginx(opt["--nginx"], opt["--nginx-stream-module"], work, port, svc.udpPort())) {
      rows.emplace_back("nginx stream (udp)", measure(Path{"nginx", "127.0.0.1", 0, port, &*ng, nullptr}));
      ng->stop();
    }
  }
  if (wanted("direct")) rows.emplace_back("direct loopback", measure(Path{"direct", "127.0.0.1", svc.tcpPort(), svc.udpPort(), nullptr, nullptr}));

  std::printf("| path | TCP 1 stream Gbit/s | TCP 8 streams Gbit/s | CPU s/GB (daemon side) | CPU s/GB (relay side) "
              "| RTT p50 / p99 µs | new conn/s | RSS per idle conn |\n|---|---|---|---|---|---|---|---|\n");
  for (auto& [name, f] : rows) {
    if (f.gbit1 < 0 && f.rtt.p50Us == 0) continue;  // a UDP-only path
    std::printf("| %s | %s | %s | %s | %s | %s / %s | %s | %s |\n", name.c_str(), num(f.gbit1, "{:.2f}").c_str(),
                num(f.gbit8, "{:.2f}").c_str(), num(f.cpuPerGB, "{:.2f}").c_str(), num(f.relayCpuPerGB, "{:.2f}").c_str(),
                num(f.rtt.p50Us, "{:.0f}").c_str(), num(f.rtt.p99Us, "{:.0f}").c_str(), num(f.connPerSec, "{:.0f}").c_str(),
                f.rssPerConn >= 0 ? fmt::format("{:.1f} KiB", f.rssPerConn / 1024.0).c_str() : "–");
  }
  std::printf("\n| path |");
  for (int rate : kUdpRates) std::printf(" UDP loss at %dk/s |", rate / 1000);
  for (int rate : kUdpRates) std::printf(" CPU s per M datagrams sent / delivered at %dk/s |", rate / 1000);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < 2 * std::size(kUdpRates); ++i) std::printf("---|");
  std::printf("\n");
  for (auto& [name, f] : rows) {
    if (f.udp.begin()->second.lossPct < 0) continue;  // a TCP-only path
    std::printf("| %s |", name.c_str());
    for (int rate : kUdpRates) std::printf(" %s |", num(f.udp[rate].lossPct, "{:.2f} %").c_str());
    for (int rate : kUdpRates)
      std::printf(" %s / %s |", num(f.udp[rate].cpuPerMillion, "{:.1f}").c_str(),
                  num(f.udp[rate].cpuPerMillionDelivered, "{:.1f}").c_str());
    std::printf("\n");
  }
  std::printf("\ndaemon.log after the run: %ju bytes\n", logBytes);
  std::error_code ec;
  if (!std::getenv("PRODUCT_BENCH_KEEP")) fs::remove_all(work, ec);
  return 0;
}
