// The built daemon's metrics endpoint against the simulated service and relay node: off by
// default, counters that move with traffic through a tunnel, readiness that follows a relay
// frozen and thawed, hostile clients that leave the probes and the IPC answering, and an
// address it cannot listen on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "config/settings.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "support/daemon_process.hpp"
#include "support/daemon_process_fixture.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft {
namespace {

using namespace std::chrono_literals;
using test::slurp;
using vdft::testing::eventually;

constexpr int kMetricsPort = 9464;

struct HttpReply {
  int status = 0;
  std::string body;
};

// One GET (or another method) through a plain socket; status 0 when there was no answer.
HttpReply request(const std::string& host, const std::string& method, const std::string& path) {
  int fd = vdft::testing::connectTcp(host, kMetricsPort, 5s);
  if (fd < 0) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  vdft::testing::sendAll(fd, req.data(), req.size());
  std::vector<std::uint8_t> got;
  vdft::testing::readToEnd(fd, got);
  ::close(fd);
  std::string text(got.begin(), got.end());
  HttpReply r;
  if (text.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.status = std::atoi(text.c_str() + 9);
  auto at = text.find("\r\n\r\n");
  if (at != std::string::npos) r.body = text.substr(at + 4);
  return r;
}

// The value of the one sample `line prefix` names (name and labels as written), -1 if absent.
double sample(const std::string& page, const std::string& prefix) {
  for (const auto& line : split(page, "\n")) {
    if (line.rfind(prefix + " ", 0) == 0) return std::stod(line.substr(prefix.size() + 1));
  }
  return -1;
}

// The TCP ports a process listens on (from /proc: its sockets, matched by inode).
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class DaemonMetricsTest : public test::RelayedDaemonTest {
 protected:
  DaemonMetricsTest() { relayPing = 100ms; }
  // The daemon finds a frozen relay within a second.
  test::ScopedEnv silence{"VDFT_CONTROL_SILENCE_MS", "1000"};
  // A request that never ends is cut within a second and a half, not the usual five.
  test::ScopedEnv exchange{"VDFT_METRICS_EXCHANGE_MS", "1500"};

  ipc::Client client() const {
    auto c = ipc::Client::dial(dir());
    EXPECT_TRUE(c);
    return *c;
  }
  nlohmann::json statusJson() {
    auto r = test::runVdftCommand({"daemon", "status", "--json"}, errPath());
    EXPECT_EQ(r.status, 0) << slurp(errPath());
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  void enableMetrics() {
    metricsHost = vdft::testing::nextLoopbackAddress();
    ASSERT_TRUE(config::SetSetting("metrics", metricsHost + ":" + std::to_string(kMetricsPort)));
  }
  std::string metrics() { return request(metricsHost, "GET", "/metrics").body; }
  int ready() { return request(metricsHost, "GET", "/ready").status; }
  std::string startTunnel(int localPort) {
    std::string id = addTunnel("Game \"Main\" \\ 1", localPort);
    ipc::StartResult started;
    EXPECT_TRUE(client().doData("start", ipc::StartArgs{{id.substr(0, 8)}, false, ""}, started));
    EXPECT_EQ(started.started.size(), 1u);
    return id;
  }

  std::string metricsHost;
};

TEST_F(DaemonMetricsTest, OffByDefaultNothingListens) {
  startForeground();
  auto st = statusJson();
  EXPECT_EQ(st["metrics_address"], "") << st;
  auto info = ipc::readInfo(dir());
  ASSERT_TRUE(info);
  int ipcPort = std::stoi(info->addr.substr(info->addr.rfind(':') + 1));
  // Listeners of this test process (the relay node) are inherited by the child; the rest is
  // the daemon's own.
  std::set<int> own;
  for (int p : listeningPorts(daemonPid)) {
    if (!listeningPorts(::getpid()).count(p)) own.insert(p);
  }
  EXPECT_EQ(own, std::set<int>{ipcPort}) << "the IPC listener alone";
  auto text = test::runVdftCommand({"daemon", "status"}, errPath());
  EXPECT_NE(text.out.find("metrics off"), std::string::npos) << text.out;
  EXPECT_EQ(slurp(errPath()).find("metrics endpoint"), std::string::npos) << slurp(errPath());
}

TEST_F(DaemonMetricsTest, CountersMoveWithTrafficAndReadinessFollowsTheRelay) {
  enableMetrics();
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  startForeground();
  const std::string where = metricsHost + ":" + std::to_string(kMetricsPort);
  EXPECT_EQ(statusJson()["metrics_address"], where);
  auto text = test::runVdftCommand({"daemon", "status"}, errPath());
  EXPECT_NE(text.out.find("metrics http://" + where + "/metrics"), std::string::npos) << text.out;
  EXPECT_NE(slurp(errPath()).find("metrics endpoint listening on http://" + where + " (/metrics, /ready)"),
            std::string::npos);
  // No session: not ready.
  HttpReply none = request(metricsHost, "GET", "/ready");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "{\"ready\": false, \"sessions\": 0, \"live\": 0}\n");

  std::string id = startTunnel(echo.port());
  const std::string labels = "{id=\"" + id.substr(0, 8) + "\",name=\"Game \\\"Main\\\" \\\\ 1\"";
  ASSERT_TRUE(eventually([&] { return ready() == 200; }, 10s)) << metrics();
  EXPECT_EQ(request(metricsHost, "GET", "/ready").body, "{\"ready\": true, \"sessions\": 1, \"live\": 1}\n");
  EXPECT_EQ(sample(metrics(), "vdft_session_live" + labels + "}"), 1);
  EXPECT_EQ(sample(metrics(), "vdft_session_bytes_total" + labels + ",direction=\"in\"}"), 0);

  // Traffic through the tunnel, one connection held open.
  auto session = relay->waitForSession(id, 10s);
  ASSERT_TRUE(session);
  int fd = vdft::testing::connectTcp(relayHost, session->publicTcpPort, 10s);
  ASSERT_GE(fd, 0);
  const std::string msg(100'000, 'm');
  ASSERT_EQ(vdft::testing::echoed(fd, msg), msg);
  ASSERT_TRUE(eventually([&] { return sample(metrics(), "vdft_session_tcp_connections" + labels + "}") == 1; }, 5s))
      << metrics();
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return sample(metrics(), "vdft_session_tcp_connections" + labels + "}") == 0; }, 10s))
      << metrics();
  // The same counters as the session list.
  ipc::ListResult list;
  ASSERT_TRUE(client().doData("list", list));
  ASSERT_EQ(list.sessions.size(), 1u);
  std::string page = metrics();
  double in = sample(page, "vdft_session_bytes_total" + labels + ",direction=\"in\"}");
  double out = sample(page, "vdft_session_bytes_total" + labels + ",direction=\"out\"}");
  EXPECT_GE(in, 100'000);
  EXPECT_GE(out, 100'000);
  EXPECT_EQ(in, static_cast<double>(list.sessions[0].bytesIn)) << page;
  EXPECT_EQ(out, static_cast<double>(list.sessions[0].bytesOut)) << page;
  EXPECT_EQ(sample(page, "vdft_sessions"), 1);
  EXPECT_GT(sample(page, "vdft_heartbeat_last_success_timestamp_seconds"), 1.7e9) << page;
  EXPECT_EQ(sample(page, "vdft_session_reconnects_total" + labels + "}"), 0);

  // The relay freezes: the session reconnects and the probe says not ready; then back. Its
  // pings answered first, the daemon knows that this relay pings.
  ASSERT_TRUE(relay->waitForFrames([](auto& fs) {
    return std::count_if(fs.begin(), fs.end(), [](auto& f) { return f.type == 4 && f.length == 1; }) >= 3;
  }, 10s));
  relay->freeze(true);
  ASSERT_TRUE(eventually([&] { return ready() == 503; }, 15s)) << slurp(errPath());
  EXPECT_EQ(sample(metrics(), "vdft_session_live" + labels + "}"), 0);
  relay->freeze(false);
  ASSERT_TRUE(eventually([&] { return ready() == 200; }, 30s)) << slurp(errPath());
  page = metrics();
  EXPECT_EQ(sample(page, "vdft_session_live" + labels + "}"), 1);
  EXPECT_GE(sample(page, "vdft_session_reconnects_total" + labels + "}"), 1) << page;
  // Counters carried over the reconnect.
  EXPECT_GE(sample(page, "vdft_session_bytes_total" + labels + ",direction=\"in\"}"), in);
}

// A UDP tunnel: the flow gauge and the byte counters follow real datagrams, and the drops
// agree with the session list's.
TEST_F(DaemonMetricsTest, UdpFlowsAndTheirBytesAreCounted) {
  enableMetrics();
  vdft::testing::UdpEcho echo;
  startForeground();
  std::string id = world.addTunnel("Voice", echo.port(), [&](api::Tunnel& t) {
    t.ControlHost = relayHost;
    t.Protocol = "udp";
  });
  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{id.substr(0, 8)}, false, ""}, started));
  ASSERT_EQ(started.started.size(), 1u);
  const std::string labels = "{id=\"" + id.substr(0, 8) + "\",name=\"Voice\"";
  ASSERT_TRUE(eventually([&] { return ready() == 200; }, 10s)) << metrics();
  EXPECT_EQ(sample(metrics(), "vdft_session_udp_flows" + labels + "}"), 0);

  auto session = relay->waitForSession(id, 10s);
  ASSERT_TRUE(session);
  // Two players, one flow each.
  std::vector<int> players;
  for (int i = 0; i < 2; ++i) {
    int fd = vdft::testing::connectUdp(relayHost, session->publicUdpPort);
    ASSERT_GE(fd, 0);
    players.push_back(fd);
    const std::string msg(1000, static_cast<char>('a' + i));
    ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    char back[2000];
    ASSERT_EQ(::recv(fd, back, sizeof back, 0), static_cast<ssize_t>(msg.size())) << "echoed through the tunnel";
  }
  ASSERT_TRUE(eventually([&] { return sample(metrics(), "vdft_session_udp_flows" + labels + "}") == 2; }, 5s))
      << metrics();
  ipc::ListResult list;
  ASSERT_TRUE(client().doData("list", list));
  ASSERT_EQ(list.sessions.size(), 1u);
  std::string page = metrics();
  double in = sample(page, "vdft_session_bytes_total" + labels + ",direction=\"in\"}");
  double out = sample(page, "vdft_session_bytes_total" + labels + ",direction=\"out\"}");
  EXPECT_GE(in, 2000);
  EXPECT_GE(out, 2000);
  EXPECT_EQ(in, static_cast<double>(list.sessions[0].bytesIn)) << page;
  EXPECT_EQ(out, static_cast<double>(list.sessions[0].bytesOut)) << page;
  double dropped = 0;
  for (const auto& line : split(page, "\n")) {
    if (line.rfind("vdft_session_dropped_datagrams_total" + labels, 0) == 0) dropped += std::stod(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(dropped, static_cast<double>(list.sessions[0].udpDropped)) << page;
  for (int fd : players) ::close(fd);
}

TEST_F(DaemonMetricsTest, HostileClientsLeaveProbesAndIpcAnswering) {
  enableMetrics();
  startForeground();
  std::vector<int> held;
  // 200 connections that send nothing, one that never finishes its head, one of garbage.
  for (int i = 0; i < 200; ++i) {
    int fd = vdft::testing::connectTcp(metricsHost, kMetricsPort, 5s);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  int trickle = vdft::testing::connectTcp(metricsHost, kMetricsPort, 5s);
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(vdft::testing::sendAll(trickle, "GET /metrics HTTP/1.1\r\nX-", 25));
  EXPECT_EQ(request(metricsHost, "BREW", "/pot").status, 405);
  int garbage = vdft::testing::connectTcp(metricsHost, kMetricsPort, 5s);
  ASSERT_GE(garbage, 0);
  ASSERT_TRUE(vdft::testing::sendAll(garbage, "\x16\x03\x01\x02\x03\r\n", 7));
  // Requests that are never read.
  for (int i = 0; i < 20; ++i) {
    int fd = vdft::testing::connectTcp(metricsHost, kMetricsPort, 5s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vdft::testing::sendAll(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25));
    held.push_back(fd);
  }

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ready(), 503) << i;
    EXPECT_NE(metrics().find("vdft_build_info{version=\"dev\"} 1\n"), std::string::npos);
    EXPECT_TRUE(pingOK());
  }
  auto st = test::runVdftCommand({"daemon", "status"}, errPath());
  EXPECT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("Daemon running"), std::string::npos) << st.out;
  EXPECT_EQ(request(metricsHost, "GET", "/nope").status, 404);
  // The one that never ends is closed by its deadline, not held.
  char b[64];
  ssize_t n;
  while ((n = ::recv(trickle, b, sizeof b, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "closed by the daemon";
  for (int fd : held) ::close(fd);
  ::close(trickle);
  ::close(garbage);
  EXPECT_TRUE(client().doRequest("shutdown"));
  EXPECT_EQ(test::waitChild(daemonPid, 15s), 0) << slurp(errPath());
  daemonPid = -1;
}

TEST_F(DaemonMetricsTest, AnAddressItCannotListenOnIsLoggedOnceAndTheDaemonRunsOn) {
  enableMetrics();
  // Someone else holds the port.
  int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kMetricsPort);
  ::inet_pton(AF_INET, metricsHost.c_str(), &sa.sin_addr);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);

  startForeground();
  const std::string line = "metrics endpoint not started: listen tcp " + metricsHost + ":" +
                           std::to_string(kMetricsPort) + ": address already in use; the daemon runs on without it";
  ASSERT_TRUE(eventually([&] { return slurp(errPath()).find(line) != std::string::npos; }, 5s)) << slurp(errPath());
  EXPECT_TRUE(pingOK());
  EXPECT_EQ(statusJson()["metrics_address"], "");
  auto text = test::runVdftCommand({"daemon", "status"}, errPath());
  EXPECT_NE(text.out.find("metrics endpoint not listening: listen tcp " + metricsHost), std::string::npos) << text.out;
  std::string log = slurp(errPath());
  EXPECT_EQ(log.find(line), log.rfind(line)) << "once: " << log;
  ::close(squatter);
}

}  // namespace
}  // namespace vdft
