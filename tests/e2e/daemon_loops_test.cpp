// The daemon's background loops in the built binary: a remote daemon restart handing every
// tunnel over to a successor process, which reports the restart as done, and a device the
// service stopped showing as "last stop:" in `vdft daemon status`.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "api/client.hpp"
#include "base/file.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/remote.hpp"
#include "ipc/client.hpp"
#include "sim/relay_node.hpp"
#include "support/daemon_fakes.hpp"
#include "support/daemon_process.hpp"
#include "support/daemon_process_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft {
namespace {

using namespace std::chrono_literals;
using vdft::testing::eventually;

using test::slurp;

// Connects to a tunnel's public port once it accepts, within 10 s (-1 when it never does).
int connectWhenOpen(const std::string& host, int port) {
  int fd = -1;
  eventually(
      [&] {
        fd = vdft::testing::connectTcp(host, port, 2s);
        return fd >= 0;
      },
      10s);
  return fd;
}

// Terminal styling removed, so the checks see the words.
std::string plainText(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

class DaemonLoopsTest : public test::RelayedDaemonTest {
 protected:
  void TearDown() override {
    // A successor runs detached from the test: find it through its status.
    if (auto pid = runningPid(); pid > 0 && pid != daemonPid) ::kill(pid, SIGKILL);
    RelayedDaemonTest::TearDown();
  }

  std::optional<ipc::Client> client() const {
    auto c = ipc::Client::dial(dir());
    if (!c) return std::nullopt;
    return *c;
  }
  int runningPid() const {
    auto c = client();
    ipc::StatusInfo st;
    if (!c || !c->doData("status", st)) return -1;
    return st.pid;
  }
  std::vector<ipc::SessionInfo> sessions() const {
    ipc::ListResult list;
    auto c = client();
    if (!c || !c->doData("list", list)) return {};
    return list.sessions;
  }
  void startTunnels(const std::vector<std::string>& ids) {
    auto c = client();
    ASSERT_TRUE(c);
    ipc::StartResult started;
    std::vector<std::string> sel;
    for (const auto& id : ids) sel.push_back(id.substr(0, 8));
    auto st = c->doData("start", ipc::StartArgs{sel, false, ""}, started);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(started.started.size(), ids.size());
  }
};

TEST_F(DaemonLoopsTest, RemoteRestartBringsEveryTunnelBackInTheSuccessor) {
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  std::string leased = addTunnel("Leased", echo.port(), true);
  std::string open = addTunnel("Open", echo.port(), false);
  ASSERT_TRUE(world.sim.client()->SetRemoteConsent(true));
  startForeground();
  startTunnels({leased, open});
  ASSERT_TRUE(relay->waitForSession(leased, 10s));
  const int firstPid = runningPid();

  std::string cmd = world.sim.state->queueRemoteCommand(world.sim.deviceId, "restart_agent", "");
  // The predecessor exits on its own once it has handed over.
  EXPECT_EQ(test::waitChild(daemonPid, 30s), 0) << slurp(errPath());
  daemonPid = -1;

  auto finalAck = [&]() -> std::optional<sim::AckRecord> {
    auto e = world.sim.state->remoteCommand(cmd);
    for (const auto& a : e->acks) {
      if (a.status != "running") return a;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return finalAck().has_value(); }, 30s)) << slurp(dir() + "/daemon.log");
  auto ack = *finalAck();
  EXPECT_EQ(ack.status, "succeeded") << ack.result.dump();
  EXPECT_EQ(ack.result["restored"], 2);
  EXPECT_EQ(ack.result["restarted"], true);
  EXPECT_EQ(world.sim.state->remoteCommand(cmd)->acks.front().status, "running");

  int successor = runningPid();
  EXPECT_GT(successor, 0);
  EXPECT_NE(successor, firstPid);
  auto list = sessions();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(eventually([&] { return !fileExists(daemon::restartReceiptPath(dir())); }, 10s));
  EXPECT_FALSE(fileExists(dir() + "/resume.json"));

  // The leased tunnel carries traffic again, under the successor's lease.
  auto session = relay->waitForSession(leased, 10s);
  ASSERT_TRUE(session);
  int fd = connectWhenOpen(relayHost, session->publicTcpPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vdft::testing::echoed(fd, "after the hand-over"), "after the hand-over");
  ::close(fd);
  // The predecessor gave no lease back: it handed them over.
  for (const auto& l : world.sim.state->leases()) EXPECT_NE(l.releaseReason, "client_stop");
}

// An upgrade replaced the executable under the running daemon (a new file renamed over the
// old one, as package managers do): the kernel now names the running image "... (deleted)".
// A remote restart still hands over, to the new file under the executable's own name.
TEST_F(DaemonLoopsTest, ARestartAfterTheExecutableWasReplacedRunsTheNewFile) {
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  std::string open = addTunnel("Open", echo.port(), false);
  ASSERT_TRUE(world.sim.client()->SetRemoteConsent(true));
  test::TempDir bin;
  const std::string exe = bin.path() + "/vdft";
  std::filesystem::copy_file(test::vdftBinary(), exe);
  daemonPid = test::spawnBinary(exe, {"daemon"}, errPath());
  ASSERT_GT(daemonPid, 0);
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s)) << slurp(errPath());
  startTunnels({open});
  const int firstPid = runningPid();

  std::filesystem::copy_file(test::vdftBinary(), exe + ".tmp");
  std::filesystem::rename(exe + ".tmp", exe);
  auto image = std::filesystem::read_symlink("/proc/" + std::to_string(daemonPid) + "/exe").string();
  ASSERT_EQ(image, exe + " (deleted)");

  std::string cmd = world.sim.state->queueRemoteCommand(world.sim.deviceId, "restart_agent", "");
  EXPECT_EQ(test::waitChild(daemonPid, 30s), 0) << slurp(errPath()) << slurp(dir() + "/daemon.log");
  daemonPid = -1;
  std::optional<sim::AckRecord> final;
  ASSERT_TRUE(eventually(
      [&] {
        auto entry = world.sim.state->remoteCommand(cmd);
        for (const auto& a : entry->acks) {
          if (a.status != "running") final = a;
        }
        return final.has_value();
      },
      30s))
      << slurp(dir() + "/daemon.log");
  EXPECT_EQ(final->status, "succeeded") << final->result.dump();
  EXPECT_EQ(final->result["restored"], 1);
  int successor = runningPid();
  ASSERT_GT(successor, 0);
  EXPECT_NE(successor, firstPid);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(successor) + "/exe").string(), exe);
  EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(DaemonLoopsTest, AHandOverSurvivesAnApiErrorAtTheSuccessorsFirstStartReportsItAndKeepsTheLocalHost) {
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  // The tunnel's own local host has nothing listening: only the host it was started with
  // reaches the service.
  std::string leased = world.addTunnel("Leased", echo.port(), [&](api::Tunnel& t) {
    t.ControlHost = relayHost;
    t.ControlMode = "lease_v1";
    t.LocalHost = "127.0.0.99";
  });
  ASSERT_TRUE(world.sim.client()->SetRemoteConsent(true));
  startForeground();
  {
    auto c = client();
    ASSERT_TRUE(c);
    ipc::StartResult started;
    ASSERT_TRUE(c->doData("start", ipc::StartArgs{{leased.substr(0, 8)}, false, "127.0.0.1"}, started));
    ASSERT_EQ(started.started.size(), 1u);
  }
  auto first = relay->waitForSession(leased, 10s);
  ASSERT_TRUE(first);

  // The service's tunnel list fails while the successor makes its first start.
  sim::Fault down;
  down.method = "GET";
  down.pathPrefix = "/api/agent/tunnels";
  down.status = 503;
  down.body = R"({"error":"maintenance"})";
  world.sim.state->addFault(down);
  std::string cmd = world.sim.state->queueRemoteCommand(world.sim.deviceId, "restart_agent", "");
  EXPECT_EQ(test::waitChild(daemonPid, 30s), 0) << slurp(errPath());
  daemonPid = -1;
  ASSERT_TRUE(eventually([&] { return slurp(dir() + "/daemon.log").find("resume: maintenance") != std::string::npos; },
                         30s))
      << slurp(dir() + "/daemon.log");
  // Nothing lost: the file still lists the tunnel with its local host.
  auto pending = daemon::readResume(dir());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].tunnelID, leased);
  EXPECT_EQ(pending[0].localHost, "127.0.0.1");
  // The restart's outcome is not held back meanwhile: the first attempt is over, and the
  // service hears which tunnel the replacement has not restored.
  auto finalAck = [&]() -> std::optional<sim::AckRecord> {
    auto e = world.sim.state->remoteCommand(cmd);
    for (const auto& a : e->acks) {
      if (a.status != "running") return a;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return finalAck().has_value(); }, 30s)) << slurp(dir() + "/daemon.log");
  EXPECT_EQ(finalAck()->status, "failed") << finalAck()->result.dump();
  EXPECT_EQ(finalAck()->result["code"], "restart_restore_failed");
  EXPECT_EQ(finalAck()->result["missing_tunnel_ids"], Json::array({leased}));

  // The service answers again: the successor's retry brings the tunnel back.
  world.sim.state->clearFaults();
  ASSERT_TRUE(eventually([&] { return !fileExists(dir() + "/resume.json"); }, 60s)) << slurp(dir() + "/daemon.log");
  auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].preferredLocalHost, "127.0.0.1");

  // Traffic reaches the service on the kept local host.
  std::optional<sim::RelaySessionInfo> session;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : relay->sessions()) {
          if (s.open && s.hello.tunnelId == leased && s.serial > first->serial) session = s;
        }
        return session.has_value();
      },
      20s));
  int fd = connectWhenOpen(relayHost, session->publicTcpPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vdft::testing::echoed(fd, "after the retried hand-over"), "after the retried hand-over");
  ::close(fd);
}

TEST_F(DaemonLoopsTest, StoppedDeviceShowsAsLastStopUntilTheNextStart) {
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  std::string id = addTunnel("Echo", echo.port(), false);
  std::string other = addTunnel("Other", echo.port(), false);
  startForeground();
  startTunnels({id, other});

  world.sim.state->setDeviceStopped(world.sim.deviceId, "device_limit");
  // A stop triggers a beat (a start would too, but could also bring a session back after it).
  {
    auto c = client();
    ASSERT_TRUE(c);
    ipc::StopResult stopped;
    ASSERT_TRUE(c->doData("stop", ipc::StopArgs{{other.substr(0, 8)}, false}, stopped));
  }
  ASSERT_TRUE(eventually([&] { return sessions().empty(); }, 15s)) << slurp(errPath());
  auto status = test::runVdftCommand({"daemon", "status"}, errPath());
  status.out = plainText(status.out);
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("last stop: device was stopped: device_limit"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("heartbeat off"), std::string::npos) << status.out;

  world.sim.state->setDeviceStopped(world.sim.deviceId, "");
  startTunnels({id});
  status = test::runVdftCommand({"daemon", "status"}, errPath());
  status.out = plainText(status.out);
  EXPECT_EQ(status.out.find("last stop:"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("heartbeat on"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace vdft
