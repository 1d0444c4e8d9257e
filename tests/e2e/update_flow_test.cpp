// Updating for real: a copy of an older vdft updates itself from the simulated download
// host and refreshes its daemon; a daemon of that older version updates itself on a scaled
// schedule and hands its tunnels and leases to its successor; a failed release waits while
// a newer one is tried.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "support/front_env.hpp"
#include "support/front_tmux.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOld = "0.3.9";   // vdft-altver-old
constexpr const char* kNew = "0.3.10";  // vdft-altver-new

std::string scenario(int webPort) {
  return fmt::format(R"({{
  "plans": [{{"id": "plan_pro", "name": "PRO", "tunnel_limit": 25, "single_active_device": false}}],
  "accounts": [{{
    "email": "demo@veldrift.test", "username": "demo", "password": "demo-password", "plan": "plan_pro",
    "demo": true,
    "tunnels": [
      {{"name": "Web", "protocol": "tcp", "local_port": {0}, "remote_port": 28281, "control_mode": "lease_v1"}},
      {{"name": "Web2", "protocol": "tcp", "local_port": {0}, "remote_port": 28282, "control_mode": "lease_v1"}}
    ]
  }}]
}})",
                     webPort);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

int occurrences(const std::string& s, const std::string& part) {
  int n = 0;
  for (auto p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

// One GET through the tunnel with a short limit; true when the page came back.
bool curlOnce(const std::string& hostPort) {
  std::string cmd = fmt::format("curl -s -m 2 http://{}/ 2>/dev/null", hostPort);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string body;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) body += buf;
  return ::pclose(p) == 0 && body == "hello through the tunnel";
}

// Curls a public port in a loop and records the failure streaks.
class CurlLoop {
 public:
  explicit CurlLoop(std::string hostPort) : target_(std::move(hostPort)) {
    thread_ = std::jthread([this](std::stop_token st) {
      bool inStreak = false;
      while (!st.stop_requested()) {
        bool ok = curlOnce(target_);
        ++attempts;
        if (ok) {
          ++successes;
          inStreak = false;
        } else {
          ++failures;
          if (!inStreak) ++streaks;
          inStreak = true;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // Waits until `more` further requests than now have been answered (false at the limit).
  bool waitForSuccesses(int more, std::chrono::milliseconds limit) const {
    const int target = successes.load() + more;
    auto end = std::chrono::steady_clock::now() + limit;
    while (successes.load() < target) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<int> attempts{0}, successes{0}, failures{0}, streaks{0};

 private:
  std::string target_;
  std::jthread thread_;
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (siblingBinary("vdft-altver-old").empty()) GTEST_SKIP() << "VDFT_BIN not set";
    web = std::make_unique<WebServer>("hello through the tunnel");
    sim = std::make_unique<SimProcess>(scenario(web->port()));
    ASSERT_TRUE(sim->ok());
    // Children (and the daemons they start) inherit these: the download host is the simulator.
    ::setenv("VDFT_DOWNLOAD_HOST", sim->api().c_str(), 1);
    ::unsetenv("VDFT_UPDATE_CHECK_MS");
    copy = joinPath(bin.path(), "vdft");
    std::filesystem::copy_file(siblingBinary("vdft-altver-old"), copy);
    ::chmod(copy.c_str(), 0755);
    RunResult r = run({"login", "--legacy"}, "demo@veldrift.test\ndemo-password\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    stopDaemon();  // sign-in may have started one
  }
  void TearDown() override {
    if (sim) stopDaemon();
    ::unsetenv("VDFT_DOWNLOAD_HOST");
    ::unsetenv("VDFT_UPDATE_CHECK_MS");
  }
  void stopDaemon() {
    run({"daemon", "stop"});
    for (int i = 0; i < 100; ++i) {
      if (run({"daemon", "health"}).status != 0) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runBinary(copy, args, home.path(), sim->api(), input, 40s);
  }
  void advertise(const std::string& v) { sim->admin("POST", "/settings", {{"cli_version", v}}); }
  void publish(const std::string& version, const std::string& checksums = "listed") {
    Json res = sim->admin("POST", "/releases",
                          {{"version", version},
                           {"binary_path", siblingBinary("vdft-altver-new")},
                           {"checksums", checksums}});
    ASSERT_TRUE(res.is_object() && res.value("ok", false)) << res.dump();
  }
  std::string relay() const { return sim->ready()["relays"][0].get<std::string>(); }
  std::string daemonLog() const { return readFile(joinPath(home.path(), ".veldrift/daemon.log")).value_or(""); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit, int count = 1) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (occurrences(daemonLog(), text) >= count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  int liveLeases() const {
    int n = 0;
    Json state = sim->admin("GET", "/state");
    for (const auto& l : state["leases"]) {
      if (!l.value("released", false)) ++n;
    }
    return n;
  }
  int versionQueries() const {
    int n = 0;
    Json log = sim->admin("GET", "/requests");
    for (const auto& r : log["requests"]) {
      if (r.value("path", std::string()) == "/api/versions") ++n;
    }
    return n;
  }
  // Waits until the service has been asked for the latest version `more` further times.
  bool waitForVersionQueries(int more, std::chrono::milliseconds limit) const {
    const int target = versionQueries() + more;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (versionQueries() >= target) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int releaseRequests() const {
    int n = 0;
    Json log = sim->admin("GET", "/requests");
    for (const auto& r : log["requests"]) {
      if (r.value("path", std::string()).ends_with("/release")) ++n;
    }
    return n;
  }

  TempDir home, bin;
  std::string copy;
  std::unique_ptr<WebServer> web;
  std::unique_ptr<SimProcess> sim;
};

TEST_F(UpdateFlow, UpdateReplacesTheExecutableAndRefreshesTheDaemon) {
  RunResult r = run({"connect", "1", "2", "-d"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(run({"daemon", "status"}).out, fmt::format("daemon v{}", kOld)));

  advertise(kNew);
  publish(kNew);
  r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, fmt::format("Update available: v{} → v{}", kOld, kNew))) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("Downloading vdft-{}-linux-amd64.zip... ✓\nVerifying checksum... ✓\n"
                                          "Extracting... ✓\nInstalling... ✓\n\nUpdated to vdft v{}\n",
                                          kNew, kNew)))
      << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("Restarting Veldrift in the background (v{} -> v{})... ✓\n"
                                          "Reconnected 2 session(s).\n",
                                          kOld, kNew)))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Run 'vdft update' to update.")) << "no notice after update";
  EXPECT_FALSE(fileExists(copy + ".old"));

  r = run({"version"});
  EXPECT_EQ(r.out.rfind(fmt::format("vdft v{}\n", kNew), 0), 0u) << r.out;
  r = run({"daemon", "status"});
  EXPECT_TRUE(contains(r.out, fmt::format("CLI v{}  ·  daemon v{}", kNew, kNew))) << r.out;
  EXPECT_TRUE(contains(r.out, "2 session(s)")) << r.out;
  EXPECT_EQ(curlUntilAnswered(relay() + ":28281", 15s), "hello through the tunnel");
  EXPECT_EQ(curlUntilAnswered(relay() + ":28282", 15s), "hello through the tunnel");

  // Now current: nothing more to do, and the daemon stays as it is.
  r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Checking for updates... ✓\nAlready on the latest version (v{}).\n", kNew));
}

TEST_F(UpdateFlow, DaemonUpdatesItselfAndKeepsItsTunnelsAndLeases) {
  ::setenv("VDFT_UPDATE_CHECK_MS", "1500", 1);
  RunResult r = run({"connect", "1", "2", "-d"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(curlUntilAnswered(relay() + ":28281", 15s), "hello through the tunnel");
  ASSERT_EQ(curlUntilAnswered(relay() + ":28282", 15s), "hello through the tunnel");
  ASSERT_EQ(liveLeases(), 2);

  CurlLoop loop1(relay() + ":28281"), loop2(relay() + ":28282");
  // Traffic flows through both tunnels before the update starts.
  ASSERT_TRUE(loop1.waitForSuccesses(2, 15s) && loop2.waitForSuccesses(2, 15s));
  publish(kNew);
  advertise(kNew);

  ASSERT_TRUE(waitForLog("resume: reconnected 2 session(s) after update", 40s)) << daemonLog();
  // Traffic after the hand-over: answered requests, however long the machine takes.
  EXPECT_TRUE(loop1.waitForSuccesses(3, 15s) && loop2.waitForSuccesses(3, 15s));
  loop1.stop();
  loop2.stop();

  std::string log = daemonLog();
  EXPECT_TRUE(contains(log, fmt::format("auto-update: v{} available, updating from v{}", kNew, kOld))) << log;
  EXPECT_TRUE(contains(log, fmt::format("auto-update: restarting into v{}", kNew))) << log;
  EXPECT_TRUE(contains(log, fmt::format("vdft daemon v{} started", kNew))) << log;
  r = run({"daemon", "status"});
  EXPECT_TRUE(contains(r.out, fmt::format("daemon v{}", kNew))) << r.out;
  EXPECT_TRUE(contains(r.out, "2 session(s)")) << r.out;
  EXPECT_EQ(releaseRequests(), 0) << "a lease was given up";

  for (CurlLoop* l : {&loop1, &loop2}) {
    std::printf("curl loop: %d attempts, %d failed in %d streak(s)\n", l->attempts.load(), l->failures.load(),
                l->streaks.load());
    EXPECT_GT(l->successes, 0);
    EXPECT_LE(l->streaks, 1) << "more than one interruption";
    EXPECT_LE(l->failures, 20) << "the interruption was not short";
  }
  EXPECT_EQ(curlUntilAnswered(relay() + ":28281", 15s), "hello through the tunnel");
  EXPECT_EQ(curlUntilAnswered(relay() + ":28282", 15s), "hello through the tunnel");
}

TEST_F(UpdateFlow, FailedReleaseIsNotRetriedButANewerOneIs) {
  ::setenv("VDFT_UPDATE_CHECK_MS", "400", 1);
  advertise(kNew);
  publish(kNew, "missing");  // the safe form: an unverifiable release is never installed
  RunResult r = run({"connect", "1", "-d"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(waitForLog("auto-update: failed: ", 20s)) << daemonLog();
  EXPECT_TRUE(contains(daemonLog(), "could not fetch checksums: HTTP 404")) << daemonLog();
  ASSERT_TRUE(waitForVersionQueries(3, 20s)) << daemonLog();  // several more checks
  EXPECT_EQ(occurrences(daemonLog(), fmt::format("auto-update: v{} available", kNew)), 1) << daemonLog();
  EXPECT_EQ(run({"version"}).out.rfind(fmt::format("vdft v{}", kOld), 0), 0u);

  // A newer release is tried at the next check. Its executable reports 0.3.10, not 0.4.0,
  // so the daemon refuses to hand over to it and keeps its tunnel.
  publish("0.4.0");
  advertise("0.4.0");
  ASSERT_TRUE(waitForLog("auto-update: new binary verification failed", 20s)) << daemonLog();
  EXPECT_TRUE(contains(daemonLog(), "auto-update: v0.4.0 available, updating from v0.3.9")) << daemonLog();
  r = run({"daemon", "status"});  // the new front end (0.3.10) sees the old daemon still running
  EXPECT_TRUE(contains(r.out, fmt::format("daemon v{}", kOld))) << r.out;
  EXPECT_TRUE(contains(r.out, "1 session(s)")) << r.out;
  EXPECT_EQ(curlUntilAnswered(relay() + ":28281", 15s), "hello through the tunnel");
}

TEST_F(UpdateFlow, NoticeOnATerminalsStandardErrorAtMostOnceAnHour) {
  advertise(kNew);
  const std::string stamp = joinPath(home.path(), ".veldrift/last_update_check");
  (void)removeFile(stamp);

  // Piped, as a script runs it: the version alone, no notice on either stream, no check made.
  RunResult r = run({"version"});
  EXPECT_EQ(r.out, fmt::format("vdft v{}\n", kOld));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fileExists(stamp));

  // Standard error on a terminal, standard output into a file: the notice reaches the person
  // and the file holds the version alone. Once an hour, and again after a corrupted stamp.
  const std::string env = "env HOME=" + home.path() + " VDFT_DEV=1 VDFT_API_BASE=" + sim->api() + " NO_COLOR=1 ";
  const std::string cmd = env + copy + " version > " + home.path() + "/out";
  Tmux tmux;
  ASSERT_TRUE(tmux.start(home.path(), cmd + "1; echo DONE1; " + cmd + "2; echo DONE2; printf 'not a time' > " + stamp +
                                          "; " + cmd + "3; echo DONE3; sleep 30\n"));
  ASSERT_TRUE(tmux.waitFor("DONE3", 20s)) << tmux.screen();
  const std::string screen = tmux.screen();
  const std::string notice = fmt::format("Update available: {} -> {}", kOld, kNew);
  EXPECT_EQ(occurrences(screen, notice), 2) << screen;
  EXPECT_TRUE(contains(screen, "Run 'vdft update' to update.")) << screen;
  EXPECT_LT(screen.find(notice), screen.find("DONE1")) << screen;
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(readFile(home.path() + "/out" + std::to_string(i)).value_or(""), fmt::format("vdft v{}\n", kOld)) << i;
  }
  struct stat sb {};
  ASSERT_EQ(::stat(stamp.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// An update typed at the dashboard (`vdft ui`) installs the new version; the update notice
// after the command then checks but does not offer the version just installed.
TEST_F(UpdateFlow, TheNoticeAfterTheDashboardsUpdateDoesNotOfferWhatItInstalled) {
  advertise(kNew);
  publish(kNew);
  const std::string stamp = joinPath(home.path(), ".veldrift/last_update_check");
  (void)removeFile(stamp);
  const std::string env = "env HOME=" + home.path() + " VDFT_DEV=1 VDFT_API_BASE=" + sim->api() +
                          " VDFT_DOWNLOAD_HOST=" + sim->api() + " NO_COLOR=1 ";
  Tmux tmux;
  ASSERT_TRUE(tmux.start(home.path(), env + copy + " ui; echo \"EXIT $?\"; sleep 30\n"));
  ASSERT_TRUE(tmux.waitFor("vdft \xe2\x80\xba", 20s)) << tmux.screen();
  tmux.keys("update", true);
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("Press Enter to close this dashboard", 30s)) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), fmt::format("Updated to vdft v{}", kNew))) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("EXIT 0", 20s)) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_FALSE(contains(screen, "Update available: " + std::string(kOld) + " -> ")) << screen;
  EXPECT_FALSE(contains(screen, "Run 'vdft update' to update.")) << screen;
  EXPECT_TRUE(fileExists(stamp)) << "the notice ran its check";
}

}  // namespace
}  // namespace vdft::test
