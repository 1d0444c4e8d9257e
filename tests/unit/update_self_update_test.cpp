// The daemon's self-update check and loop with their outside world replaced: when a check
// runs, the attempt record's 24-hour rule, each failure's log line and the hand-over order.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "api/client.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/handover.hpp"
#include "daemon/remote.hpp"
#include "daemon/self_update.hpp"
#include "platform/process.hpp"
#include "sim/api_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogHook([this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    });
  }
  // The hook captures this fixture, so it has to go before the members it writes to are destroyed.
  void TearDown() override { setLogHook(nullptr); }

  daemon::SelfUpdateDeps deps() {
    daemon::SelfUpdateDeps d;
    d.dir = dir.path();
    d.autoUpdate = [this] { return autoUpdate; };
    d.latestVersion = [this] {
      ++checks;
      return Result<std::string>(latest);
    };
    d.executable = [] { return Result<std::string>("/opt/vdft/vdft"); };
    d.run = [this](const std::string& exe, const std::vector<std::string>& args, std::string& output,
                   Signal&) -> Status {
      std::string line = exe;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      if (args[0] == "update") {
        output = updateOutput;
        if (!updateFails) installed = latest;
        return updateFails ? Status(fail("exit status 1")) : Status{};
      }
      output = "vdft v" + installed + "\n";
      return {};
    };
    d.spawnHandoff = [this](const std::string& exe, const std::string& key) -> Result<int> {
      calls.push_back("handoff " + exe);
      resumeAtHandoff = daemon::readResume(dir.path());
      handoffKey = key;
      if (spawnFails) return fail("no fork");
      // A successor that starts and reports, as the real one does.
      if (successorReports) {
        EXPECT_TRUE(daemon::reportHandoverReady(dir.path(), key, 0, resumeAtHandoff.size()));
      }
      return successorPid;
    };
    d.resumeSet = [] { return std::vector<daemon::ResumeEntry>{{"tun-a", ""}, {"tun-b", "192.168.1.20"}}; };
    d.restorePrevious = [this](const std::string& exe) -> Status {
      calls.push_back("restore " + exe);
      return {};
    };
    d.now = [this] { return now; };
    d.handover = {.poll = 1ms, .reportWait = 200ms};
    d.packageOwner = [this] { return owner; };
    return d;
  }
  bool check() {
    return daemon::maybeSelfUpdate(manager, "1.0.0", [this] { calls.push_back("shutdown"); }, deps());
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu);
    for (const auto& l : logs) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir;
  daemon::Manager manager{"1.0.0", daemon::ManagerOptions{.container = false}};
  bool autoUpdate = true, updateFails = false, spawnFails = false, successorReports = true;
  int successorPid = 0;
  std::string handoffKey;
  std::string latest = "1.1.0", installed = "1.0.0", updateOutput = "Updated to vdft v1.1.0\n";
  std::int64_t now = 1'700'000'000;
  std::optional<update::PackageOwner> owner;
  std::atomic<int> checks{0};
  std::vector<std::string> calls;
  std::vector<daemon::ResumeEntry> resumeAtHandoff;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(SelfUpdate, UpdatesVerifiesAndHandsOverInOrder) {
  EXPECT_TRUE(check());
  EXPECT_EQ(calls, (std::vector<std::string>{"/opt/vdft/vdft update --from-daemon", "/opt/vdft/vdft version",
                                             "handoff /opt/vdft/vdft", "shutdown"}));
  // Committed: the shutdown hands the leases over.
  EXPECT_TRUE(manager.handover().committed());
  EXPECT_EQ(resumeAtHandoff, (std::vector<daemon::ResumeEntry>{{"tun-a", ""}, {"tun-b", "192.168.1.20"}}));
  EXPECT_TRUE(logged("auto-update: v1.1.0 available, updating from v1.0.0"));
  EXPECT_TRUE(logged("auto-update: restarting into v1.1.0"));
  auto rec = readFile(daemon::attemptPath(dir.path()));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, "{\n  \"version\": \"1.1.0\",\n  \"at\": 1700000000\n}\n");
}

TEST_F(SelfUpdate, NothingHappensWhenNotDue) {
  autoUpdate = false;
  EXPECT_FALSE(check());
  EXPECT_EQ(checks, 0);  // the setting is read before asking the service
  autoUpdate = true;
  // The running version, an older one and an empty answer: none of them is an update.
  for (const char* v : {"1.0.0", "0.9.9", ""}) {
    latest = v;
    EXPECT_FALSE(check());
  }
  EXPECT_TRUE(calls.empty());
  // No record either: only a real attempt may start the 24-hour wait.
  EXPECT_FALSE(fileExists(daemon::attemptPath(dir.path())));
}

// The service's answer is no version: the check has failed, and says so in the log; no
// update runs, no attempt is recorded under that name.
TEST_F(SelfUpdate, AVersionThatIsNoVersionIsAFailedCheck) {
  auto state = std::make_shared<sim::SimState>();
  sim::ApiServer server{state};
  ASSERT_TRUE(server.start().has_value());
  state->updateSettings([](sim::Settings& s) { s.cliVersion = "9.9.9\x1b[2J/../../x"; });
  auto d = deps();
  d.latestVersion = [&] {
    api::ClientOptions o;
    o.statePath = "";
    return api::CheckVersion(server.baseUrl(), "", o);
  };
  EXPECT_FALSE(daemon::maybeSelfUpdate(manager, "1.0.0", [this] { calls.push_back("shutdown"); }, d));
  EXPECT_TRUE(logged("auto-update: version check failed: the service sent an invalid version"));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fileExists(daemon::attemptPath(dir.path())));
}

TEST_F(SelfUpdate, AFailedVersionWaits24HoursWhileANewerOneIsTried) {
  updateFails = true;
  updateOutput = "  download failed: HTTP 404\n";
  EXPECT_FALSE(check());
  EXPECT_TRUE(logged("auto-update: failed: exit status 1 — download failed: HTTP 404"));
  EXPECT_EQ(calls.size(), 1u);

  now += 23 * 3600;
  EXPECT_FALSE(check());
  EXPECT_EQ(calls.size(), 1u);  // 1.1.0 is not tried again yet

  latest = "1.2.0";
  EXPECT_FALSE(check());
  EXPECT_EQ(calls.size(), 2u);  // but 1.2.0 is
  EXPECT_EQ(calls.back(), "/opt/vdft/vdft update --from-daemon");

  // 1.1.0 comes back after its own record was overwritten; a day after 1.2.0, that one again.
  latest = "1.2.0";
  now += 24 * 3600;
  updateFails = false;
  EXPECT_TRUE(check());
  EXPECT_TRUE(daemon::recentlyAttempted(dir.path(), "1.2.0", now));
  EXPECT_FALSE(daemon::recentlyAttempted(dir.path(), "1.2.0", now + 24 * 3600));
  EXPECT_FALSE(daemon::recentlyAttempted(dir.path(), "1.1.0", now));

  ASSERT_TRUE(writeFile(daemon::attemptPath(dir.path()), "{not json", 0600));
  EXPECT_FALSE(daemon::recentlyAttempted(dir.path(), "1.2.0", now));
  // A record at the far ends of the 64-bit range: the oldest time is long past, not recent.
  ASSERT_TRUE(writeFile(daemon::attemptPath(dir.path()), R"({"version":"1.2.0","at":-9223372036854775808})", 0600));
  EXPECT_FALSE(daemon::recentlyAttempted(dir.path(), "1.2.0", now));
  ASSERT_TRUE(writeFile(daemon::attemptPath(dir.path()), R"({"version":"1.2.0","at":18446744073709551615})", 0600));
  EXPECT_FALSE(daemon::recentlyAttempted(dir.path(), "1.2.0", now));  // out of range: no record
}

TEST_F(SelfUpdate, AFailedCheckOfTheNewExecutableOrHandOverKeepsThisDaemon) {
  // The update "succeeds" but the executable still says the old version.
  auto d = deps();
  d.run = [&](const std::string&, const std::vector<std::string>& args, std::string& output, Signal&) -> Status {
    calls.push_back(args[0]);
    output = args[0] == "version" ? "vdft v1.0.0\n" : "";
    return {};
  };
  EXPECT_FALSE(daemon::maybeSelfUpdate(manager, "1.0.0", [&] { calls.push_back("shutdown"); }, d));
  EXPECT_TRUE(logged("auto-update: new binary verification failed () — keeping current daemon"));
  EXPECT_EQ(calls, (std::vector<std::string>{"update", "version"}));

  // The replacement daemon cannot start: the resume file goes again.
  calls.clear();
  latest = "1.1.1";
  spawnFails = true;
  EXPECT_FALSE(check());
  EXPECT_TRUE(logged("auto-update: could not start replacement daemon: no fork"));
  EXPECT_EQ(resumeAtHandoff, (std::vector<daemon::ResumeEntry>{{"tun-a", ""}, {"tun-b", "192.168.1.20"}}));
  EXPECT_FALSE(fileExists(daemon::resumePath(dir.path())));
  // No shutdown, and the executable this daemon runs goes back in place.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "handoff /opt/vdft/vdft");
  EXPECT_EQ(calls.back(), "restore /opt/vdft/vdft");
  EXPECT_FALSE(manager.handover().committed());
}

// A successor that never reports, or ends before it does: this daemon keeps its tunnels and
// leases (nothing committed, no shutdown), tells a late successor to give up, undoes the
// resume file, and the release waits its 24 hours like any failed update.
TEST_F(SelfUpdate, ASuccessorThatDoesNotReportLeavesThisDaemonAsItWas) {
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  struct Case {
    const char* name;
    int pid;
    std::chrono::milliseconds wait;
    std::string why;
  };
  const Case cases[] = {
      {"silent", 0, 50ms, "the replacement daemon did not report that it started within 50ms"},
      {"ended at once", static_cast<int>(ended), 60s, "the replacement daemon ended before it reported that it started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    latest = c.pid == 0 ? "1.1.0" : "1.1.1";
    successorReports = false;
    successorPid = c.pid;
    auto d = deps();
    d.handover.reportWait = c.wait;
    EXPECT_FALSE(daemon::maybeSelfUpdate(manager, "1.0.0", [this] { calls.push_back("shutdown"); }, d));
    EXPECT_TRUE(logged("auto-update: hand-over to v" + latest + " failed: " + c.why + " — keeping current daemon"));
    // No shutdown; the executable this daemon runs goes back in place of the one that failed.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "handoff /opt/vdft/vdft");
    EXPECT_EQ(calls.back(), "restore /opt/vdft/vdft");
    EXPECT_TRUE(logged("auto-update: put v1.0.0 back in place of v" + latest));
    EXPECT_FALSE(manager.handover().committed());
    EXPECT_FALSE(fileExists(daemon::resumePath(dir.path())));
    EXPECT_TRUE(daemon::handoverCalledOff(dir.path(), handoffKey));
    EXPECT_TRUE(daemon::recentlyAttempted(dir.path(), latest, now));
  }
}

// A called-off successor that is still running may run from the new file (on Windows it
// then cannot be replaced): the previous program goes back only once it has ended.
TEST_F(SelfUpdate, ThePreviousProgramGoesBackOnceTheCalledOffSuccessorHasEnded) {
  successorReports = false;
  auto d = deps();
  d.handover.reportWait = 20ms;
  d.handover.calledOffExit = 60s;
  pid_t child = -1;
  const std::string cancel = daemon::handoverCancelPath(dir.path());
  d.spawnHandoff = [&](const std::string&, const std::string&) -> Result<int> {
    child = ::fork();
    if (child == 0) {
      // A successor that gives up some moments after it sees the hand-over called off (only
      // system calls here: the test process has threads).
      while (::access(cancel.c_str(), F_OK) != 0) ::usleep(1000);
      ::usleep(200'000);
      ::_exit(0);
    }
    return static_cast<int>(child);
  };
  std::optional<bool> endedAtRestore;
  d.restorePrevious = [&](const std::string&) -> Status {
    endedAtRestore = platform::processExited(static_cast<int>(child));
    return {};
  };
  EXPECT_FALSE(daemon::maybeSelfUpdate(manager, "1.0.0", [this] { calls.push_back("shutdown"); }, d));
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(endedAtRestore.has_value());
  EXPECT_TRUE(*endedAtRestore);
}

// One hand-over at a time. A remote restart asked while a self-update waits for its
// successor's report is refused (coded, so the service is told "restart_failed") and takes
// nothing of the first: its report file stays and the first commits. A self-update due while a
// remote restart waits for its successor skips the pass before its update child runs.
TEST_F(SelfUpdate, OneHandOverAtATime) {
  daemon::RemoteContext remote;
  remote.dir = dir.path();
  remote.handover = {.poll = 1ms, .reportWait = 5s};
  Status second;
  successorReports = false;
  auto d = deps();
  auto spawn = d.spawnHandoff;
  d.spawnHandoff = [&](const std::string& exe, const std::string& key) -> Result<int> {
    auto pid = spawn(exe, key);
    // The successor has started and not reported yet: the service asks for a restart.
    remote.spawnHandoff = [](const std::string&) -> Result<int> {
      ADD_FAILURE() << "a second successor was started";
      return 0;
    };
    second = daemon::beginRemoteRestart(manager, remote, "cmd-1");
    EXPECT_TRUE(daemon::reportHandoverReady(dir.path(), key, 0, 2));
    return pid;
  };
  EXPECT_TRUE(daemon::maybeSelfUpdate(manager, "1.0.0", [this] { calls.push_back("shutdown"); }, d));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is("handover_busy"));
  EXPECT_EQ(second.error().message(), "another hand-over of this daemon is under way; retry the command");
  EXPECT_TRUE(manager.handover().committed());
  EXPECT_EQ(calls.back(), "shutdown");
  EXPECT_FALSE(fileExists(daemon::restartReceiptPath(dir.path())));
  EXPECT_EQ(daemon::readResume(dir.path()), (std::vector<daemon::ResumeEntry>{{"tun-a", ""}, {"tun-b", "192.168.1.20"}}));

  // The other way round, on a daemon of its own, for a release not tried yet.
  latest = "1.2.0";
  daemon::Manager other{"1.0.0", daemon::ManagerOptions{.container = false}};
  calls.clear();
  bool skipped = false;
  remote.spawnHandoff = [&](const std::string& key) -> Result<int> {
    skipped = !daemon::maybeSelfUpdate(other, "1.0.0", [this] { calls.push_back("shutdown"); }, deps());
    EXPECT_TRUE(daemon::reportHandoverReady(dir.path(), key, 0, 0));
    return 0;
  };
  ASSERT_TRUE(daemon::beginRemoteRestart(other, remote, "cmd-2"));
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(calls.empty()) << calls.front();  // no update child, no hand-over of its own
  EXPECT_TRUE(logged("auto-update: another hand-over of this daemon is under way; v1.2.0 waits for the next check"));
  EXPECT_TRUE(other.handover().committed());
}

// `vdft daemon stop` while the update child is still downloading: the child is ended, not
// waited for, and no hand-over follows.
TEST_F(SelfUpdate, AStopEndsTheUpdateChildAndNothingIsHandedOver) {
  const std::string childPid = joinPath(dir.path(), "child.pid");
  const std::string exe = joinPath(dir.path(), "vdft");
  ASSERT_TRUE(writeFile(exe, "#!/bin/sh\necho $$ > " + childPid + "\nexec sleep 60\n", 0755));
  auto d = deps();
  d.run = {};  // the real runner
  d.executable = [exe] { return Result<std::string>(exe); };
  auto update = std::async(std::launch::async, [&] {
    return daemon::maybeSelfUpdate(manager, "1.0.0", [this] { calls.push_back("shutdown"); }, d);
  });
  ASSERT_TRUE(vdft::testing::eventually([&] { return readFile(childPid).value_or("").size() > 1; }, 10s));
  const int child = std::stoi(*readFile(childPid));
  manager.askStop();
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(update.get());
  EXPECT_TRUE(platform::processExited(child));
  EXPECT_TRUE(logged("auto-update: stopped with the daemon"));
  EXPECT_TRUE(calls.empty());  // no hand-over, no shutdown of its own
  EXPECT_FALSE(fileExists(daemon::resumePath(dir.path())));
  // And the next check does nothing at all.
  EXPECT_FALSE(check());
  EXPECT_EQ(checks, 1);
}

TEST_F(SelfUpdate, LoopWaitsItsScaledTimingAndEndsOnStop) {
  auto d = deps();
  d.timing.firstCheck = 30ms;
  d.timing.every = 10ms;
  latest = "1.0.0";  // nothing to do: checks only
  std::jthread loop([&] { daemon::selfUpdateLoop(manager, "1.0.0", [] {}, d); });
  // Waits at most 400 times 5 ms, about two seconds, and stops early after the third check.
  for (int i = 0; i < 400 && checks < 3; ++i) std::this_thread::sleep_for(5ms);
  // This must not be an ASSERT: returning before the stop is fired would leave the jthread's
  // destructor waiting for a loop that does not end.
  EXPECT_GE(checks, 3);
  manager.stopUpdate().fire();
  // Joined here so that the counter stands still before it is copied below.
  loop.join();

  // A dev build never checks, whatever the timing.
  daemon::Manager devManager{"dev", daemon::ManagerOptions{.container = false}};
  int before = checks;
  std::jthread dev([&] { daemon::selfUpdateLoop(devManager, "dev", [] {}, d); });
  dev.join();  // returns at once: no stop needed
  EXPECT_EQ(checks, before);
}

// The package manager's executable is never replaced: no check, no update run, and the loop
// ends at once with a single log line naming the package manager's command.
TEST_F(SelfUpdate, APackagedExecutableIsLeftToThePackageManager) {
  owner = update::PackageOwner{"apt", "sudo apt update && sudo apt install --only-upgrade vdft"};
  EXPECT_FALSE(check());
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(calls.empty());

  auto d = deps();
  d.timing.firstCheck = 0ms;
  d.timing.every = 0ms;
  std::jthread loop([&] { daemon::selfUpdateLoop(manager, "1.0.0", [] {}, d); });
  loop.join();  // returns without a stop
  EXPECT_EQ(checks, 0);
  int lines = 0;
  for (const auto& l : logs) {
    if (l.find("auto-update: off, the package manager (apt) owns this vdft; update with 'sudo apt update && "
               "sudo apt install --only-upgrade vdft'") != std::string::npos)
      ++lines;
  }
  EXPECT_EQ(lines, 1);

  owner.reset();  // an unpacked archive's vdft updates itself
  EXPECT_TRUE(check());
}

TEST(SelfUpdateProcess, CollectsCombinedOutputAndTheExitStatus) {
  std::string out;
  // Both streams end up in `out`; their order is not checked.
  auto st = daemon::runCollectingOutput("/bin/sh", {"-c", "echo to-out; echo to-err >&2; exit 3"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_NE(out.find("to-out"), std::string::npos);
  EXPECT_NE(out.find("to-err"), std::string::npos);
  out.clear();
  // `read` meets end of file at once and the shell goes on. With an inherited terminal it would
  // wait for input.
  EXPECT_TRUE(daemon::runCollectingOutput("/bin/sh", {"-c", "read x; echo done"}, out).has_value());
  EXPECT_EQ(out, "done\n");  // standard input is empty, never the daemon's
  // A program that cannot be started is an error as well, not an empty output.
  EXPECT_FALSE(daemon::runCollectingOutput("/nonexistent/vdft", {"version"}, out).has_value());
}

}  // namespace
}  // namespace vdft::test
