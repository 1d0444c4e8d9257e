// The built binary as a daemon: foreground run answering IPC and relaying real traffic
// through a simulated relay node, shutdown on SIGTERM, the detached start with "daemon.log",
// the `daemon` subcommands, and a soak of repeated starts and stops.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.hpp"
#include "daemon/lifecycle.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "platform/process.hpp"
#include "sim/relay_node.hpp"
#include "support/daemon_fakes.hpp"
#include "support/daemon_process.hpp"
#include "support/config_env.hpp"
#include "support/daemon_process_fixture.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft {
namespace {

using namespace std::chrono_literals;
using vdft::testing::eventually;

using test::slurp;

class DaemonProcessTest : public test::RelayedDaemonTest {
 protected:
  ipc::Client client() const {
    auto c = ipc::Client::dial(dir());
    EXPECT_TRUE(c);
    return *c;
  }
};

TEST_F(DaemonProcessTest, ForegroundDaemonRelaysTrafficAndStopsInOrderOnSigterm) {
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  std::string id = addTunnel("Echo", echo.port(), /*leased=*/true);
  startForeground();

  auto health = test::runVdftCommand({"daemon", "health"}, errPath());
  EXPECT_EQ(health.status, 0);
  EXPECT_EQ(health.out, "healthy\n");

  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{id.substr(0, 8)}, false, ""}, started));
  ASSERT_EQ(started.started.size(), 1u);
  auto session = relay->waitForSession(id, 10s);
  ASSERT_TRUE(session);

  int fd = vdft::testing::connectTcp(relayHost, session->publicTcpPort, 10s);
  ASSERT_GE(fd, 0);
  std::string msg = "hello through the tunnel";
  ASSERT_TRUE(vdft::testing::sendAll(fd, msg.data(), msg.size()));
  std::string back(msg.size(), '\0');
  ASSERT_TRUE(vdft::testing::readExactly(fd, back.data(), back.size()));
  EXPECT_EQ(back, msg);
  ::close(fd);

  ipc::ListResult list;
  ASSERT_TRUE(client().doData("list", list));
  ASSERT_EQ(list.sessions.size(), 1u);
  EXPECT_EQ(list.sessions[0].state, "live");
  EXPECT_EQ(list.sessions[0].health, "ok");

  ASSERT_EQ(::kill(daemonPid, SIGTERM), 0);
  EXPECT_EQ(test::waitChild(daemonPid, 15s), 0) << slurp(errPath());
  daemonPid = -1;
  std::string err = slurp(errPath());
  auto startedAt = err.find("vdft daemon v");
  auto stoppedAt = err.find("vdft daemon stopped");
  EXPECT_NE(startedAt, std::string::npos) << err;
  EXPECT_NE(stoppedAt, std::string::npos) << err;
  EXPECT_FALSE(fileExists(ipc::infoPath(dir())));
  bool released = false;
  for (const auto& l : world.sim.state->leases()) released |= l.tunnelId == id && l.releaseReason == "client_stop";
  EXPECT_TRUE(released);

  auto gone = test::runVdftCommand({"daemon", "health"}, errPath());
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(slurp(errPath()).find("daemon is not responding"), std::string::npos);
}

TEST_F(DaemonProcessTest, EnsureRunningStartsADetachedDaemonLoggingToDaemonLog) {
  daemon::SpawnOptions o;
  o.executable = test::vdftBinary();
  o.dir = dir();
  ASSERT_TRUE(daemon::ensureRunning(o));
  auto info = ipc::readInfo(dir());
  ASSERT_TRUE(info);
  // Already running: nothing new is started.
  ASSERT_TRUE(daemon::ensureRunning(o));
  EXPECT_EQ(ipc::readInfo(dir())->token, info->token);

  struct stat st{};
  ASSERT_EQ(::stat(ipc::logPath(dir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(eventually([&] { return slurp(ipc::logPath(dir())).find("started (pid") != std::string::npos; }, 5s));
  // In a session of its own: it survives the terminal and process group that started it.
  EXPECT_NE(::getsid(info->pid), ::getsid(0));

  auto stop = test::runVdftCommand({"daemon", "stop"}, errPath());
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "Daemon stopped.\n");
  EXPECT_TRUE(eventually([&] { return !pingOK() && ::kill(info->pid, 0) != 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return slurp(ipc::logPath(dir())).find("vdft daemon stopped") != std::string::npos; }, 5s));

  auto again = test::runVdftCommand({"daemon", "stop"}, errPath());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Daemon not running.\n");
}

TEST_F(DaemonProcessTest, DaemonStopReturnsOnlyOnceTheProcessHasEnded) {
  // The lease release is held at the service, and a release is never cut short: the daemon
  // cannot end before the test lets it go, whatever else its stop cancels.
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  std::string id = addTunnel("Echo", echo.port(), /*leased=*/true);
  startForeground();
  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{id.substr(0, 8)}, false, ""}, started));
  ASSERT_EQ(started.started.size(), 1u);
  std::string leaseID;
  for (const auto& l : world.sim.state->leases())
    if (l.tunnelId == id) leaseID = l.leaseId;
  ASSERT_FALSE(leaseID.empty());
  sim::Fault hold;
  hold.method = "POST";
  hold.pathPrefix = "/api/agent/runtime/leases/" + leaseID + "/release";
  hold.kind = sim::FaultKind::Hold;
  hold.delay = 60s;
  world.sim.state->addFault(hold);

  auto stop = std::async(std::launch::async, [&] { return test::runVdftCommand({"daemon", "stop"}, errPath(), 60s); });
  ASSERT_TRUE(eventually([&] { return world.sim.state->heldRequests() == 1; }, 20s)) << slurp(errPath());
  // Still running (its release is held): "stop" must not have claimed success yet.
  EXPECT_FALSE(platform::processExited(daemonPid));
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  world.sim.state->clearFaults();
  world.sim.state->releaseHeld();
  auto done = stop.get();
  EXPECT_TRUE(platform::processExited(daemonPid)) << "stop returned while the daemon still ran";
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "Daemon stopped.\n");
  EXPECT_EQ(test::waitChild(daemonPid, 10s), 0);
  daemonPid = -1;
  bool released = false;
  for (const auto& l : world.sim.state->leases()) released |= l.tunnelId == id && l.releaseReason == "client_stop";
  EXPECT_TRUE(released);
}

TEST_F(DaemonProcessTest, SubcommandsAndASecondDaemon) {
  auto unknown = test::runVdftCommand({"daemon", "Health"}, errPath());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(slurp(errPath()).find("unknown daemon subcommand: Health (try status, restart, stop, health)"),
            std::string::npos);

  // "--detached" and other unknown flags are ignored: this runs the daemon.
  daemonPid = test::spawnVdft({"daemon", "--detached", "-x"}, errPath());
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s)) << slurp(errPath());
  auto second = test::runVdftCommand({"daemon", "run"}, errPath(), 10s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(slurp(errPath()).find("daemon already running"), std::string::npos);

  auto status = test::runVdftCommand({"daemon", "status"}, errPath());
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("● Daemon running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("0 session(s)"), std::string::npos) << status.out;

  auto bye = client().doRequest("shutdown");
  EXPECT_TRUE(bye) << bye.error().message();
  EXPECT_EQ(test::waitChild(daemonPid, 10s), 0);
  daemonPid = -1;
}

// The state letter of a process ('T' while stopped), or '?' when it cannot be read.
char processState(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST_F(DaemonProcessTest, FrozenDaemonIsReportedWithinTheBoundAndTheSupervisorTakesOverOnceItEnds) {
  // Detached, as the front end starts it: in a session of its own, a stopped daemon is not
  // sent SIGHUP and SIGCONT when this test's process group is left orphaned.
  daemon::SpawnOptions o;
  o.executable = test::vdftBinary();
  o.dir = dir();
  ASSERT_TRUE(daemon::ensureRunning(o));
  auto started = ipc::readInfo(dir());
  ASSERT_TRUE(started);
  const pid_t frozen = started->pid;
  struct Resume {
    pid_t pid;
    ~Resume() {
      if (pid <= 0) return;
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
  } resumeOnFailure{frozen};
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return processState(frozen) == 'T'; }, 5s));

  // Each command gives up on the silent daemon well before the runner's 15-second limit
  // (which would report status -1).
  test::CommandOutcome health, ps, stop;
  const std::string healthErr = errPath() + ".health", psErr = errPath() + ".ps", stopErr = errPath() + ".stop";
  std::thread a([&] { health = test::runVdftCommand({"daemon", "health"}, healthErr, 15s); });
  std::thread b([&] { ps = test::runVdftCommand({"ps"}, psErr, 15s); });
  std::thread c([&] { stop = test::runVdftCommand({"daemon", "stop"}, stopErr, 15s); });
  a.join();
  b.join();
  c.join();
  // A daemon that cannot be reached is not "not running".
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(slurp(stopErr).find("the background daemon is not responding"), std::string::npos) << slurp(stopErr);
  EXPECT_EQ(health.status, 1);
  EXPECT_NE(slurp(healthErr).find("daemon is not responding"), std::string::npos) << slurp(healthErr);
  EXPECT_EQ(ps.status, 1);
  EXPECT_NE(slurp(psErr).find("the background daemon is not responding"), std::string::npos) << slurp(psErr);

  // The logon supervisor's check is bounded the same way, but the frozen daemon still holds
  // the daemon lock: the supervisor's daemon waits the hand-over wait for it and gives up (it
  // retries), and no second daemon runs beside the frozen one, whose tunnels and leases are
  // still its own.
  const std::string supErr = errPath() + ".supervisor";
  // The hand-over wait shortened, so that the test does not sit through it at every retry.
  test::ScopedEnv shortWait{"VDFT_HANDOFF_WAIT_MS", "300"};
  pid_t supervisor = test::spawnVdft({"daemon", "--scheduled"}, supErr);
  ASSERT_GT(supervisor, 0);
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        test::waitChild(pid, 5s);
      }
    }
  } reapSupervisor{supervisor};
  EXPECT_TRUE(eventually(
      [&] { return slurp(supErr).find("supervised daemon failed: daemon already running; retrying") != std::string::npos; },
      60s))
      << slurp(supErr);
  EXPECT_EQ(slurp(supErr).find("vdft daemon v"), std::string::npos) << slurp(supErr);
  EXPECT_EQ(ipc::readInfo(dir())->pid, frozen);

  // The frozen one resumes and is stopped; the supervisor then takes over.
  ASSERT_EQ(::kill(frozen, SIGCONT), 0);
  ASSERT_EQ(::kill(frozen, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(frozen, 0) != 0; }, 15s));
  if (::kill(frozen, 0) != 0) resumeOnFailure.pid = 0;  // gone: nothing to clean up
  EXPECT_TRUE(eventually(
      [&] {
        auto info = ipc::readInfo(dir());
        return info && info->pid == supervisor && pingOK();
      },
      30s))
      << slurp(supErr);
  EXPECT_TRUE(eventually(
      [&] { return slurp(ipc::logPath(dir())).find("vdft daemon stopped") != std::string::npos; }, 5s))
      << slurp(ipc::logPath(dir()));
  auto healthy = test::runVdftCommand({"daemon", "health"}, healthErr);
  EXPECT_EQ(healthy.status, 0);
  EXPECT_EQ(healthy.out, "healthy\n");

  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(test::waitChild(supervisor, 15s), 0) << slurp(supErr);
  supervisor = -1;
}

TEST_F(DaemonProcessTest, SoakOfRepeatedStartsAndStopsLeaksNothing) {
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(addTunnel("Soak " + std::to_string(i), echo.port()));
  startForeground();

  std::atomic<bool> done{false};
  std::atomic<int> lists{0}, followedLines{0};
  std::thread lister([&] {
    while (!done) {
      ipc::ListResult l;
      if (client().doData("list", l)) ++lists;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread follower([&] {
    while (!done) {
      Signal stop;
      std::thread stopper([&] {
        while (!done && !stop.waitFor(200ms)) {
        }
        stop.fire();
      });
      // With a tail the follower also gets the lines written before it attached, so it sees
      // the round's lines however late it attaches while the session exists.
      auto st = client().stream("logs", ipc::LogsArgs{ids[0].substr(0, 8), true, 100},
                                [&](const std::string&) { ++followedLines; }, &stop);
      stop.fire();
      stopper.join();
      if (!st) std::this_thread::sleep_for(20ms);  // between rounds the session does not exist
    }
  });

  // The first round keeps its sessions until the follower has had a line, so the follower
  // has something to attach to whatever the machine's speed.
  auto round = [&](bool waitForFollower) {
    ipc::StartResult r;
    EXPECT_TRUE(client().doData("start", ipc::StartArgs{{}, true, ""}, r));
    EXPECT_EQ(r.started.size(), 20u);
    EXPECT_TRUE(eventually(
        [&] {
          ipc::ListResult l;
          if (!client().doData("list", l)) return false;
          return std::all_of(l.sessions.begin(), l.sessions.end(),
                             [](const ipc::SessionInfo& s) { return s.state == "live"; });
        },
        10s));
    if (waitForFollower) {
      EXPECT_TRUE(eventually([&] { return followedLines.load() > 0; }, 10s));
    }
    ipc::StopResult s;
    EXPECT_TRUE(client().doData("stop", ipc::StopArgs{{}, true}, s));
    EXPECT_EQ(s.stopped.size(), 20u);
  };
  auto settle = [&] {
    // Let finished IPC connections be reaped (that happens on the next accepted one).
    for (int i = 0; i < 3; ++i) (void)client().doRequest("ping");
    std::this_thread::sleep_for(300ms);
  };

  round(true);
  done = true;
  lister.join();
  follower.join();
  settle();
  int fdsBase = test::openFdCount(daemonPid);
  int threadsBase = test::threadCount(daemonPid);
  ASSERT_GT(fdsBase, 0);

  done = false;
  std::thread lister2([&] {
    while (!done) {
      ipc::ListResult l;
      if (client().doData("list", l)) ++lists;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 4; ++i) round(false);
  done = true;
  lister2.join();
  settle();

  EXPECT_GT(lists.load(), 0);
  EXPECT_GT(followedLines.load(), 0);
  EXPECT_TRUE(eventually([&] { return test::openFdCount(daemonPid) <= fdsBase; }, 5s))
      << test::openFdCount(daemonPid) << " descriptors, " << fdsBase << " before";
  EXPECT_TRUE(eventually([&] { return test::threadCount(daemonPid) <= threadsBase; }, 5s))
      << test::threadCount(daemonPid) << " threads, " << threadsBase << " before";

  EXPECT_TRUE(client().doRequest("shutdown"));
  EXPECT_EQ(test::waitChild(daemonPid, 15s), 0);
  daemonPid = -1;
}

// The relay node pings every 100 ms and the daemon's silence limit is scaled down to 1 s.
class FrozenRelayTest : public DaemonProcessTest {
 protected:
  FrozenRelayTest() { relayPing = 100ms; }
  test::ScopedEnv silence{"VDFT_CONTROL_SILENCE_MS", "1000"};

  std::string sessionState() const {
    ipc::ListResult list;
    if (!client().doData("list", list) || list.sessions.size() != 1) return "";
    return list.sessions[0].state;
  }
  // Bytes through the newest control connection's public port and back.
  bool roundTrip() const {
    auto session = relay->waitForSession(tunnelId, 5s);
    if (!session) return false;
    int fd = vdft::testing::connectTcp(relayHost, session->publicTcpPort, 5s);
    if (fd < 0) return false;
    const std::string msg = "through the thawed relay";
    bool ok = vdft::testing::echoed(fd, msg) == msg;
    ::close(fd);
    return ok;
  }
  std::string tunnelId;
};

TEST_F(FrozenRelayTest, AFrozenRelayIsFoundAndTheTunnelComesBackWhenItThaws) {
  vdft::testing::TcpService echo(vdft::testing::TcpService::Mode::echo);
  tunnelId = addTunnel("Frozen", echo.port());
  startForeground();
  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{tunnelId.substr(0, 8)}, false, ""}, started));
  ASSERT_EQ(started.started.size(), 1u);
  ASSERT_TRUE(eventually([&] { return sessionState() == "live"; }, 10s));
  ASSERT_TRUE(roundTrip());
  // The daemon answers the relay's pings, so it has seen that this relay pings.
  ASSERT_TRUE(relay->waitForFrames([](auto& fs) {
    return std::count_if(fs.begin(), fs.end(), [](auto& f) { return f.type == 4 && f.length == 1; }) >= 3;
  }, 10s));

  relay->freeze(true);
  ASSERT_TRUE(eventually([&] { return slurp(errPath()).find("control connection lost: relay silent for ") != std::string::npos; }, 15s))
      << slurp(errPath());
  ASSERT_TRUE(eventually([&] { return sessionState() == "reconnecting"; }, 10s)) << sessionState();
  auto ps = test::runVdftCommand({"ps"}, errPath());
  EXPECT_EQ(ps.status, 0);
  EXPECT_NE(ps.out.find("reconnecting"), std::string::npos) << ps.out;

  relay->freeze(false);
  ASSERT_TRUE(eventually([&] { return sessionState() == "live"; }, 30s)) << sessionState() << slurp(errPath());
  EXPECT_TRUE(eventually([&] { return roundTrip(); }, 10s));
  ipc::ListResult list;
  ASSERT_TRUE(client().doData("list", list));
  ASSERT_EQ(list.sessions.size(), 1u);
  EXPECT_GE(list.sessions[0].reconnects, 1);
}

// A daemon started with a low soft limit on open files runs with the hard limit and says so.
TEST_F(DaemonProcessTest, RaisesItsOpenFilesLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  daemonPid = test::spawnVdft({"daemon"}, errPath());  // inherits the low soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(daemonPid, 0);
  ASSERT_TRUE(eventually([&] { return slurp(errPath()).find("open files limit ") != std::string::npos; }, 10s))
      << slurp(errPath());

  // What the kernel says the daemon now has.
  std::ifstream limits("/proc/" + std::to_string(daemonPid) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  ASSERT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
  std::string err = slurp(errPath());
  EXPECT_NE(err.find("open files limit " + soft + " (raised from 256)"), std::string::npos) << err;
  EXPECT_EQ(err.find("open files limit "), err.rfind("open files limit ")) << "logged once: " << err;
}

}  // namespace
}  // namespace vdft
