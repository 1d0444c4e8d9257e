// One background daemon per user, as a user meets it: commands started together that each
// need the daemon find one and the same (never two, round after round), a daemon killed
// outright never blocks the next one, and a daemon that holds its port but does not answer
// is never taken for "not running" by the commands that act on it, nor for stopped by those
// that follow it when it freezes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "support/front_env.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

std::string scenario(int webPort) {
  return R"({
  "accounts": [{
    "email": "demo@veldrift.test", "username": "demo", "password": "demo-password",
    "workspaces": [
      {"key": "personal", "type": "personal", "name": "Personal", "role": "owner"},
      {"key": "team_abc", "type": "team", "name": "Team ABC", "role": "admin"}
    ],
    "tunnels": [
      {"name": "Web1", "protocol": "tcp", "local_port": )" + std::to_string(webPort) + R"(, "remote_port": 28381},
      {"name": "Web2", "protocol": "tcp", "local_port": )" + std::to_string(webPort) + R"(, "remote_port": 28382},
      {"name": "Web3", "protocol": "tcp", "local_port": )" + std::to_string(webPort) + R"(, "remote_port": 28383}
    ]
  }]
})";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class OneDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (siblingBinary("vdft").empty()) GTEST_SKIP() << "VDFT_BIN not set";
    web = std::make_unique<WebServer>("hello");
    sim = std::make_unique<SimProcess>(scenario(web->port()));
    ASSERT_TRUE(sim->ok());
    RunResult r = run({"login", "--legacy"}, "demo@veldrift.test\ndemo-password\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    stopAll();
  }
  void TearDown() override {
    if (!sim) return;
    for (int pid : daemons()) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runVdft(args, home.path(), sim->api(), input, 30s);
  }
  std::string configDir() const { return home.path() + "/.veldrift"; }
  // The vdft processes running with this test's home: the daemons (every other run of it
  // has ended by the time this is asked).
  std::set<int> daemons() const { return processesWithEnv("HOME=" + home.path()); }
  void stopAll() {
    run({"daemon", "stop"});
    ASSERT_TRUE(waitFor([&] { return daemons().empty(); }, 20s));
  }

  TempDir home;
  std::unique_ptr<WebServer> web;
  std::unique_ptr<SimProcess> sim;
};

// Three `vdft connect <n> --detach` at once with no daemon running, round after round:
// every one succeeds, and exactly one daemon runs afterwards, holding all three sessions.
TEST_F(OneDaemon, CommandsStartedTogetherShareOneDaemon) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::future<RunResult>> connects;
    for (int i = 1; i <= 3; ++i) {
      connects.push_back(
          std::async(std::launch::async, [this, i] { return run({"connect", std::to_string(i), "--detach"}); }));
    }
    for (auto& c : connects) {
      RunResult r = c.get();
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    auto info = ipc::readInfo(configDir());
    ASSERT_TRUE(info);
    EXPECT_TRUE(waitFor([&] { return daemons() == std::set<int>{info->pid}; }, 10s))
        << daemons().size() << " daemons\n" << readFile(configDir() + "/daemon.log").value_or("");
    RunResult ps = run({"ps", "--json"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    EXPECT_EQ(nlohmann::json::parse(ps.out)["sessions"].size(), 3u) << ps.out;
    stopAll();
  }
}

// Killed outright, a daemon leaves its lock behind with its process: the next start is not
// held up by it, nor by the info file it could not remove.
TEST_F(OneDaemon, AKilledDaemonNeverBlocksTheNextOne) {
  ASSERT_EQ(run({"connect", "1", "--detach"}).status, 0);
  auto first = ipc::readInfo(configDir());
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return daemons().empty(); }, 10s));
  ASSERT_TRUE(fileExists(ipc::infoPath(configDir())));
  RunResult r = run({"connect", "1", "--detach"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto second = ipc::readInfo(configDir());
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_EQ(daemons(), std::set<int>{second->pid});
}

// A daemon that holds its port but does not answer (stopped with SIGSTOP): no command claims
// it is not running or that it did what it could not do. `logout` still signs out and says
// the tunnels could not be stopped.
TEST_F(OneDaemon, AFrozenDaemonIsNeverTakenForNotRunning) {
  ASSERT_EQ(run({"connect", "1", "--detach"}).status, 0);
  auto info = ipc::readInfo(configDir());
  ASSERT_TRUE(info);
  const int frozen = info->pid;
  // Two that follow the daemon when it freezes: a log stream and an attached view.
  VdftProcess follow({"logs", "-f", "Web1"}, home.path(), sim->api());
  VdftProcess attach({"attach", "Web1"}, home.path(), sim->api());
  ASSERT_TRUE(follow.waitForOut([](const std::string& o) { return contains(o, "Streaming logs for"); }, 20s));
  ASSERT_TRUE(attach.waitForOut([](const std::string& o) { return contains(o, "Attached"); }, 20s));
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  const std::string creds = configDir() + "/credentials.json";
  const std::string before = readFile(creds).value_or("");

  // Each waits out the same bound on the silent daemon: run them side by side.
  auto in = [&](std::vector<std::string> args) {
    return std::async(std::launch::async, [this, args] { return run(args); });
  };
  auto restart = in({"daemon", "restart"});
  auto psJson = in({"ps", "--json"});
  auto statusJson = in({"daemon", "status", "--json"});
  auto workspace = in({"workspace", "use", "team_abc"});
  auto connect = in({"connect", "1", "--detach"});
  auto doctor = in({"doctor"});
  auto tunnels = in({"tunnels"});
  auto tunnelsJson = in({"tunnels", "--json"});
  const std::string notResponding = "the background daemon is not responding";
  RunResult connected;
  for (auto* f : {&restart, &psJson, &statusJson, &workspace, &connect}) {
    RunResult r = f->get();
    if (f == &connect) connected = r;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, notResponding)) << r.err;
    EXPECT_FALSE(contains(r.out, "not running")) << r.out;
    EXPECT_FALSE(contains(r.out, "\"running\": false")) << r.out;
    EXPECT_FALSE(contains(r.out, "Running tunnels were stopped")) << r.out;
  }
  // Said once, with nothing claimed: no start, no doubled prefix.
  EXPECT_EQ(connected.err, notResponding + "\n");
  for (auto* p : {&follow, &attach}) {
    RunResult r = p->wait(30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, notResponding + "\n") << r.out;
    EXPECT_FALSE(contains(r.out, "Stopped")) << r.out;
  }
  // The views that still show what the service knows say that what runs here is unknown.
  RunResult d = doctor.get();
  EXPECT_TRUE(contains(d.out, notResponding)) << d.out;
  EXPECT_FALSE(contains(d.out, "not running")) << d.out;
  RunResult t = tunnels.get();
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(contains(t.out, notResponding + "; what runs here is unknown")) << t.out;
  EXPECT_FALSE(contains(t.out, "idle")) << t.out;
  RunResult tj = tunnelsJson.get();
  EXPECT_EQ(tj.status, 0) << tj.err;
  EXPECT_TRUE(contains(tj.out, "\"live\": \"unknown\"")) << tj.out;
  EXPECT_TRUE(contains(tj.err, notResponding)) << tj.err;
  // The workspace was not switched under tunnels that still run.
  EXPECT_EQ(readFile(creds).value_or(""), before);
  EXPECT_EQ(daemons(), std::set<int>{frozen});

  RunResult logout = run({"logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out.\n");
  EXPECT_TRUE(contains(logout.err, notResponding + "; its tunnels could not be stopped")) << logout.err;
  EXPECT_FALSE(fileExists(creds));

  ASSERT_EQ(::kill(frozen, SIGCONT), 0);
  ASSERT_EQ(::kill(frozen, SIGKILL), 0);
}

}  // namespace
}  // namespace vdft::test
