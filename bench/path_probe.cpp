// The measuring tool of the path benchmark (bench/run-path-bench.sh builds the network and
// runs it in each namespace): the home services, bulk transfers, the small-message probes and
// the link's calibration flood. Every client prints one JSON object on standard output; the
// `report` subcommand (path_report.cpp) turns the collected lines into Markdown tables.
//
//   serve TCP_PORT UDP_PORT WARMUP_S   TCP: the first byte picks echo ('E'), source ('D':
//                                      sends until the peer goes) or sink ("S<seconds>\n":
//                                      answers with what arrived in that many seconds after
//                                      the warm-up); UDP: echoes datagrams beginning with 'E'.
//                                      Runs until it is killed.
//   down HOST PORT SECONDS WARMUP_S STREAMS   bulk towards the caller, per-stream Mbit/s
//   up HOST PORT SECONDS                      bulk away from the caller, Mbit/s at the sink
//                                             over SECONDS after its warm-up
//   tcpprobe HOST PORT SECONDS RATE WAIT_S    1-byte messages at RATE per second on one
//                                             connection, echoed; round-trip percentiles
//   udpprobe HOST PORT SECONDS RATE WAIT_S SIZE   the same with datagrams of SIZE bytes
//   flood HOST PORT SECONDS MBIT SIZE         datagrams at a fixed rate (not echoed)
//   udpsink PORT SECONDS                      counts what arrives; Mbit/s of payload
//   waitecho HOST PORT SECONDS | waitudp HOST PORT SECONDS   until the path echoes (exit 0)
//   report FILE                               Markdown tables of a run's JSON lines
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bench_load.hpp"

using namespace bench;
using Json = nlohmann::json;

int runReport(const std::string& path);  // path_report.cpp

namespace {

double nowSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

sockaddr_in addressOf(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

int udpSocketTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = addressOf(host, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Sleeps until `due` with the timer slack lowered, so a paced sender keeps its rate.
void sleepUntil(Clock::time_point due) {
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  std::this_thread::sleep_until(due);
}

// --- the home services --------------------------------------------------------------------------

void serveTcp(int fd, double warmup) {
  char mode = 0;
  if (::recv(fd, &mode, 1, 0) != 1) {
    ::close(fd);
    return;
  }
  std::vector<char> buf(256 * 1024, 'd');
  if (mode == 'E') {
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !sendAll(fd, buf.data(), std::size_t(n))) break;
    }
  } else if (mode == 'D') {
    while (sendAll(fd, buf.data(), 64 * 1024)) {
    }
  } else if (mode == 'S') {
    // "S<seconds>\n": counts for that many seconds after the warm-up, answers with the count
    // at once (the sender stops on it, so nothing it still has buffered delays the figure),
    // then discards until the sender goes.
    std::string spec;
    for (char c; spec.size() < 16 && ::recv(fd, &c, 1, 0) == 1 && c != '\n';) spec += c;
    const double window = std::atof(spec.c_str());
    std::uint64_t steady = 0;
    double first = 0, steadyFrom = 0;
    bool answered = false;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (answered) continue;
      const double now = nowSeconds();
      if (first == 0) first = now;
      if (now - first < warmup) continue;
      if (steadyFrom == 0) {
        steadyFrom = now;  // this read's bytes arrived before the clock started
        continue;
      }
      steady += std::uint64_t(n);
      if (now - steadyFrom >= window) {
        std::string answer = fmt::format("{} {:.6f}\n", steady, now - steadyFrom);
        sendAll(fd, answer.data(), answer.size());
        answered = true;
      }
    }
  }
  ::close(fd);
}

int serve(int tcpPort, int udpPort, double warmup) {
  ::signal(SIGPIPE, SIG_IGN);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(lfd, 256) != 0) {
    std::perror("serve: tcp");
    return 1;
  }
  int ufd = ::socket(AF_INET, SOCK_DGRAM, 0);
  any.sin_port = htons(static_cast<std::uint16_t>(udpPort));
  if (::bind(ufd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("serve: udp");
    return 1;
  }
  std::thread([lfd, warmup] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(serveTcp, fd, warmup).detach();
    }
  }).detach();
  std::thread([ufd] {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0 && buf[0] == 'E') ::sendto(ufd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }).detach();
  std::printf("serving\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// --- bulk transfers -----------------------------------------------------------------------------

// Receives from `streams` source connections for `seconds`; each stream's rate counts the
// bytes after its first `warmup` seconds (slow start is not the link's rate).
int down(const std::string& host, int port, double seconds, double warmup, int streams) {
  std::vector<double> mbit(std::size_t(streams), -1);
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      int fd = connectTo(host, port);
      if (fd < 0 || !sendAll(fd, "D", 1)) return;
      timeval tv{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<char> buf(256 * 1024);
      const auto start = Clock::now();
      std::uint64_t steady = 0;
      Clock::time_point steadyFrom{};
      while (Clock::now() < end) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n < 0) continue;
        if (secondsSince(start) >= warmup) {
          if (steadyFrom == Clock::time_point{}) steadyFrom = Clock::now();
          else steady += std::uint64_t(n);
        }
      }
      if (steadyFrom != Clock::time_point{}) mbit[std::size_t(i)] = double(steady) * 8 / 1e6 / secondsSince(steadyFrom);
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double sum = 0;
  for (double m : mbit) sum += m > 0 ? m : 0;
  std::printf("%s\n", Json{{"streams", mbit}, {"mbit", sum}}.dump().c_str());
  return 0;
}

// Sends until the sink answers with what arrived over `seconds` after its warm-up (the rate
// at the far end, not what the local socket buffer took), then resets the connection so that
// what is still buffered along the path is dropped rather than drained.
int up(const std::string& host, int port, double seconds) {
  int fd = connectTo(host, port);
  const std::string hello = fmt::format("S{}\n", seconds);
  if (fd < 0 || !sendAll(fd, hello.data(), hello.size())) {
    std::printf("%s\n", Json{{"mbit", -1}}.dump().c_str());
    return 1;
  }
  std::atomic<bool> answered{false};
  char answer[128] = {};
  std::thread reader([&] {
    timeval tv{std::int64_t(seconds) + 30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t got = 0;
    for (ssize_t n; got + 1 < sizeof answer && (n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0)) > 0;) {
      got += std::size_t(n);
      if (std::memchr(answer, '\n', got) != nullptr) break;
    }
    answered = true;
    ::shutdown(fd, SHUT_RDWR);  // ends a send blocked on a full buffer
  });
  std::vector<char> buf(64 * 1024, 'u');
  while (!answered)
    if (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
  reader.join();
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  unsigned long long steady = 0;
  double secs = 0;
  double mbit = -1;
  if (std::sscanf(answer, "%llu %lf", &steady, &secs) == 2 && secs > 0) mbit = double(steady) * 8 / 1e6 / secs;
  std::printf("%s\n", Json{{"mbit", mbit}}.dump().c_str());
  return 0;
}

// --- probes -------------------------------------------------------------------------------------

// Round-trip times in ms. On a TCP connection a message with no answer after the wait is
// still queued somewhere: it counts as longer than any. A datagram with no answer was lost:
// the percentiles are of those answered, and the loss shows in `answered`.
Json summarise(std::vector<double> rtts, std::size_t sent, double waitSeconds, bool unansweredIsLate) {
  std::sort(rtts.begin(), rtts.end());
  const std::size_t population = unansweredIsLate ? sent : rtts.size();
  auto pct = [&](double p) -> Json {
    if (population == 0) return nullptr;
    std::size_t rank = std::size_t(std::ceil(p * double(population)));
    if (rank == 0) rank = 1;
    if (rank > rtts.size()) return nullptr;  // falls among the unanswered
    return rtts[rank - 1];
  };
  return Json{{"sent", sent},
              {"answered", rtts.size()},
              {"wait_s", waitSeconds},
              {"p50", pct(0.50)},
              {"p99", pct(0.99)},
              {"max", rtts.empty() ? Json(nullptr) : Json(rtts.back())}};
}

// Open loop, as a game client sends: each message leaves at its time whether or not the
// earlier ones were answered, so a queue in the path shows as the time it adds.
int tcpProbe(const std::string& host, int port, double seconds, double rate, double waitSeconds) {
  int fd = connectTo(host, port);
  if (fd < 0 || !sendAll(fd, "E", 1)) {
    std::printf("%s\n", Json{{"error", "connect"}}.dump().c_str());
    return 1;
  }
  const std::size_t count = std::size_t(seconds * rate);
  std::vector<Clock::time_point> sentAt(count);
  std::vector<double> rtts;
  std::mutex mu;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    std::size_t next = 0;
    while (!stop && next < count) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n < 0) continue;
      const auto now = Clock::now();
      std::lock_guard lock(mu);
      for (ssize_t i = 0; i < n && next < sent.load(); ++i, ++next)
        rtts.push_back(std::chrono::duration<double, std::milli>(now - sentAt[next]).count());
    }
  });
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    sleepUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / rate)));
    {
      std::lock_guard lock(mu);
      sentAt[i] = Clock::now();
    }
    sent = i + 1;
    if (!sendAll(fd, "p", 1)) break;
  }
  const auto lastSent = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (rtts.size() >= sent) break;
    }
    if (secondsSince(lastSent) >= waitSeconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  receiver.join();
  ::close(fd);
  std::lock_guard lock(mu);
  std::printf("%s\n", summarise(rtts, sent, waitSeconds, true).dump().c_str());
  return 0;
}

int udpProbe(const std::string& host, int port, double seconds, double rate, double waitSeconds, std::size_t size) {
  int fd = udpSocketTo(host, port);
  const std::size_t count = std::size_t(seconds * rate);
  std::vector<double> rtts;
  std::vector<bool> seen(count, false);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::thread receiver([&] {
    char buf[2048];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < ssize_t(1 + sizeof(std::uint32_t) + sizeof(double))) continue;
      std::uint32_t seq;
      double at;
      std::memcpy(&seq, buf + 1, sizeof seq);
      std::memcpy(&at, buf + 1 + sizeof seq, sizeof at);
      std::lock_guard lock(mu);
      if (seq < count && !seen[seq]) {
        seen[seq] = true;
        rtts.push_back((nowSeconds() - at) * 1000);
      }
    }
  });
  std::vector<char> d(std::max<std::size_t>(size, 1 + sizeof(std::uint32_t) + sizeof(double)), 'u');
  d[0] = 'E';
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    sleepUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / rate)));
    double at = nowSeconds();
    std::memcpy(d.data() + 1, &i, sizeof i);
    std::memcpy(d.data() + 1 + sizeof i, &at, sizeof at);
    (void)::send(fd, d.data(), d.size(), 0);
  }
  const auto lastSent = Clock::now();
  while (secondsSince(lastSent) < waitSeconds) {
    {
      std::lock_guard lock(mu);
      if (rtts.size() >= count) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  receiver.join();
  ::close(fd);
  std::lock_guard lock(mu);
  std::printf("%s\n", summarise(rtts, count, waitSeconds, false).dump().c_str());
  return 0;
}

// --- link calibration ---------------------------------------------------------------------------

int flood(const std::string& host, int port, double seconds, double mbit, std::size_t size) {
  int fd = udpSocketTo(host, port);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::vector<char> d(size, 's');
  const double perSecond = mbit * 1e6 / 8 / double(size);
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; secondsSince(start) < seconds; ++i) {
    if (i % 8 == 0)
      sleepUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / perSecond)));
    if (::send(fd, d.data(), d.size(), 0) > 0) ++sent;
  }
  ::close(fd);
  std::printf("%s\n", Json{{"sent", sent}, {"mbit", double(sent * size) * 8 / 1e6 / seconds}}.dump().c_str());
  return 0;
}

int udpSink(int port, double seconds) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("udpsink");
    return 1;
  }
  std::uint64_t bytes = 0, datagrams = 0;
  double first = 0, last = 0;
  const auto start = Clock::now();
  char buf[65536];
  while (secondsSince(start) < seconds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) continue;
    last = nowSeconds();
    if (datagrams == 0) first = last;
    else bytes += std::uint64_t(n);  // the first one starts the clock
    ++datagrams;
  }
  ::close(fd);
  const double mbit = last > first ? double(bytes) * 8 / 1e6 / (last - first) : -1;
  std::printf("%s\n", Json{{"datagrams", datagrams}, {"payload_mbit", mbit}}.dump().c_str());
  return 0;
}

// Until one byte comes back through the path (its far end relays), at most `seconds`.
int waitEcho(const std::string& host, int port, double seconds) {
  const auto start = Clock::now();
  while (secondsSince(start) < seconds) {
    int fd = connectTo(host, port);
    if (fd >= 0) {
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c = 0;
      bool ok = sendAll(fd, "Ew", 2) && recvAll(fd, &c, 1) && c == 'w';
      ::close(fd);
      if (ok) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 1;
}

int waitUdp(const std::string& host, int port, double seconds) {
  int fd = udpSocketTo(host, port);
  const auto start = Clock::now();
  while (secondsSince(start) < seconds) {
    (void)::send(fd, "Eping", 5, 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) {
      char buf[16];
      if (::recv(fd, buf, sizeof buf, 0) == 5) {
        ::close(fd);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // refused: nothing relays yet
    }
  }
  ::close(fd);
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: path_probe serve TCP_PORT UDP_PORT WARMUP_S\n"
               "       path_probe down HOST PORT SECONDS WARMUP_S STREAMS\n"
               "       path_probe up HOST PORT SECONDS\n"
               "       path_probe tcpprobe HOST PORT SECONDS RATE WAIT_S\n"
               "       path_probe udpprobe HOST PORT SECONDS RATE WAIT_S SIZE\n"
               "       path_probe flood HOST PORT SECONDS MBIT SIZE\n"
               "       path_probe udpsink PORT SECONDS\n"
               "       path_probe waitecho HOST PORT SECONDS\n"
               "       path_probe waitudp HOST PORT SECONDS\n"
               "       path_probe report FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  auto n = [&](std::size_t i) { return std::atof(a[i].c_str()); };
  auto i = [&](std::size_t k) { return std::atoi(a[k].c_str()); };
  if (a.empty()) return usage();
  const std::string& cmd = a[0];
  if (cmd == "serve" && a.size() == 4) return serve(i(1), i(2), n(3));
  if (cmd == "down" && a.size() == 6) return down(a[1], i(2), n(3), n(4), i(5));
  if (cmd == "up" && a.size() == 4) return up(a[1], i(2), n(3));
  if (cmd == "tcpprobe" && a.size() == 6) return tcpProbe(a[1], i(2), n(3), n(4), n(5));
  if (cmd == "udpprobe" && a.size() == 7) return udpProbe(a[1], i(2), n(3), n(4), n(5), std::size_t(i(6)));
  if (cmd == "flood" && a.size() == 6) return flood(a[1], i(2), n(3), n(4), std::size_t(i(5)));
  if (cmd == "udpsink" && a.size() == 3) return udpSink(i(1), n(2));
  if (cmd == "waitecho" && a.size() == 4) return waitEcho(a[1], i(2), n(3));
  if (cmd == "waitudp" && a.size() == 4) return waitUdp(a[1], i(2), n(3));
  if (cmd == "report" && a.size() == 2) return runReport(a[1]);
  return usage();
}
