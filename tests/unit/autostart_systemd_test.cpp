// The systemd backend against fake `systemctl` and `loginctl` on PATH: install, status and
// uninstall, the undo of a failed or interrupted install against what was there before,
// lingering, the service lock, and the `service` command keeping auto_start in step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "autostart/autostart.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/style.hpp"
#include "config/settings.hpp"
#include "support/config_env.hpp"
#include "support/temp_dir.hpp"

namespace vdft::autostart {
namespace {

using namespace std::chrono_literals;

// Fake `systemctl` and `loginctl` on PATH that keep the unit's and the user's state in files
// next to themselves and record their calls in one list.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unitDir_ = dir_.path() + "/units";
    const std::string script = R"SH(#!/bin/sh
d=')SH" + dir_.path() + R"SH('
echo "$*" >> "$d/calls"
[ "$1" = "--user" ] || { echo "system manager refused"; exit 3; }
shift
[ -f "$d/nobus" ] && { echo "Failed to connect to bus: No medium found" >&2; exit 1; }
[ -f "$d/fail-$1" ] && { cat "$d/fail-$1"; exit 1; }
for a; do u="$a"; done  # the unit: the last word
w="$d/units/default.target.wants/$u"
case "$1" in
  daemon-reload) exit 0 ;;
  enable)
    [ -f "$d/units/$2" ] || { echo "Unit file $2 does not exist." >&2; exit 1; }
    mkdir -p "$d/units/default.target.wants" && ln -sf "../$2" "$w"
    [ -f "$d/half-enable" ] && { cat "$d/half-enable"; exit 1; }
    exit 0 ;;
  start)
    touch "$d/active"
    [ -f "$d/half-start" ] && { cat "$d/half-start"; exit 1; }
    exit 0 ;;
  stop) rm -f "$d/active"; exit 0 ;;
  disable)
    if [ -L "$w" ]; then rm -f "$w"; exit 0; fi
    echo "Failed to disable unit: Unit file $2 does not exist." >&2; exit 1 ;;
  is-enabled) [ -L "$w" ] ;;
  is-active) [ -f "$d/active" ] ;;
esac
)SH";
    ASSERT_TRUE(writeFile(dir_.path() + "/systemctl", script, 0755));
    const std::string loginctl = R"SH(#!/bin/sh
d=')SH" + dir_.path() + R"SH('
echo "loginctl $*" >> "$d/calls"
case "$1" in
  show-user)
    if [ -f "$d/linger" ]; then echo yes; exit 0; fi
    echo "Failed to get user: User ID 1000 is not logged in or lingering." >&2; exit 1 ;;
  enable-linger)
    [ -f "$d/deny-linger" ] && { echo "Could not enable linger: Access denied" >&2; exit 1; }
    touch "$d/linger" ;;
  disable-linger) rm -f "$d/linger" ;;
esac
)SH";
    ASSERT_TRUE(writeFile(dir_.path() + "/loginctl", loginctl, 0755));
    env_ = defaultEnv();
    env_.currentUser = [] { return Result<std::string>("tom"); };
    env_.unitDir = unitDir_;
    env_.executable = [] { return Result<std::string>("/opt/veldrift/vdft"); };
    env_.reachable = [this] { return daemonUp_ && std::filesystem::exists(dir_.path() + "/active"); };
    env_.timing.daemonWait = 100ms;
    env_.timing.daemonPoll = 5ms;
    env_.stateDir = dir_.path() + "/state";
  }
  bool flag(const std::string& name) const { return std::filesystem::exists(dir_.path() + "/" + name); }
  // Enabled as systemd keeps it: the wants link, which needs no user bus to be seen.
  bool enabled() const {
    std::error_code ec;
    return std::filesystem::is_symlink(unitDir_ + "/default.target.wants/veldrift.service", ec);
  }
  std::string unitFile() const { return unitDir_ + "/veldrift.service"; }
  void setFlag(const std::string& name, const std::string& text = "") {
    ASSERT_TRUE(writeFile(dir_.path() + "/" + name, text, 0644));
  }
  std::string lingerRecord() const { return env_.stateDir + "/autostart_linger.json"; }
  std::vector<std::string> calls() {
    auto text = readFile(dir_.path() + "/calls");
    (void)removeFile(dir_.path() + "/calls");
    return text ? split(trim(*text), "\n") : std::vector<std::string>{};
  }

  test::TempDir dir_;
  test::ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
  std::string unitDir_;
  Env env_;
  bool daemonUp_ = true;
};

TEST_F(SystemdTest, InstallStatusUninstall) {
  auto backend = systemdBackend(env_);
  State st = backend->status();
  EXPECT_FALSE(st.installed);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.description, "systemd user unit 'veldrift.service' not installed");
  calls();

  ASSERT_TRUE(backend->install());
  auto unit = readFile(unitDir_ + "/veldrift.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, systemdUnit("/opt/veldrift/vdft"));
  // Boot start needs the user's manager to run without a login: install asks for lingering.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable veldrift.service",
                                               "--user start veldrift.service",
                                               "loginctl show-user tom --property=Linger --value",
                                               "loginctl enable-linger tom"}));
  // Installing again replaces the unit and succeeds; lingering is on already.
  ASSERT_TRUE(backend->install());
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user is-enabled --quiet veldrift.service",
                                               "--user is-active --quiet veldrift.service", "--user daemon-reload",
                                               "--user enable veldrift.service", "--user start veldrift.service",
                                               "loginctl show-user tom --property=Linger --value"}));

  st = backend->status();
  EXPECT_TRUE(st.installed);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.description, "systemd user unit 'veldrift.service' (daemon online; supervised and restarted after failures)");
  EXPECT_EQ(st.bootStart, true);
  EXPECT_EQ(st.bootNote, "boot start: on (lingering is enabled for tom)");
  daemonUp_ = false;
  st = backend->status();
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.description, "systemd user unit 'veldrift.service' is installed, but the daemon is not responding");
  calls();

  ASSERT_TRUE(backend->uninstall());
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user stop veldrift.service", "--user disable veldrift.service",
                                               "--user daemon-reload", "loginctl show-user tom --property=Linger --value",
                                               "loginctl disable-linger tom"}));
  EXPECT_FALSE(std::filesystem::exists(unitDir_ + "/veldrift.service"));
  EXPECT_FALSE(backend->status().installed);
  // Nothing left to remove is not an error.
  EXPECT_TRUE(backend->uninstall());
}

// Where lingering is not allowed the unit still works from login on; the status says so
// plainly and names the command that gives boot start. No loginctl at all reads the same.
TEST_F(SystemdTest, WithoutLingeringBootStartIsReportedOffWithTheFix) {
  const std::string off =
      "boot start: off, the daemon starts at login only; run 'sudo loginctl enable-linger tom' to start it at boot";
  ASSERT_TRUE(writeFile(dir_.path() + "/deny-linger", "", 0644));
  auto backend = systemdBackend(env_);
  ASSERT_TRUE(backend->install());
  EXPECT_EQ(calls().back(), "loginctl enable-linger tom");
  State st = backend->status();
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.bootStart, false);
  EXPECT_EQ(st.bootNote, off);

  ASSERT_TRUE(removeFile(dir_.path() + "/loginctl"));
  EXPECT_TRUE(backend->install());
  st = backend->status();
  EXPECT_EQ(st.bootStart, false);
  EXPECT_EQ(st.bootNote, off);

  // Not installed: nothing to say about boot start.
  ASSERT_TRUE(backend->uninstall());
  st = backend->status();
  EXPECT_FALSE(st.bootStart.has_value());
  EXPECT_EQ(st.bootNote, "");
}

// Every failing step of an install carries the tool's output and leaves no unit behind:
// neither the file nor an enabled or running unit, and no lingering was asked for. That
// holds for a step that did its work and then failed too (links made, a start queued), and
// the attempt says it left nothing in place.
TEST_F(SystemdTest, AFailedInstallLeavesNoUnitBehind) {
  struct Case {
    std::string flag;  // the fake's file that makes a step fail; "" = the daemon never answers
    std::string message;
  };
  for (const Case& c : {
           Case{"fail-daemon-reload", "systemctl daemon-reload failed: Failed to connect to bus: No medium found"},
           Case{"fail-enable", "systemctl enable failed: Failed to connect to bus: No medium found"},
           Case{"half-enable", "systemctl enable failed: Failed to connect to bus: No medium found"},
           Case{"fail-start", "systemctl start failed: Failed to connect to bus: No medium found"},
           Case{"half-start", "systemctl start failed: Failed to connect to bus: No medium found"},
           Case{"", "systemd unit started but the daemon did not become reachable"},
       }) {
    SCOPED_TRACE(c.flag);
    if (!c.flag.empty()) setFlag(c.flag, "  Failed to connect to bus: No medium found \n");
    daemonUp_ = !c.flag.empty();
    auto backend = systemdBackend(env_);
    bool left = true;
    Status st = backend->install(&left);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(left);
    if (!c.flag.empty()) {
      ASSERT_TRUE(removeFile(dir_.path() + "/" + c.flag));
    }
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_FALSE(enabled());
    EXPECT_FALSE(flag("active"));
    for (const auto& call : calls()) EXPECT_EQ(call.rfind("loginctl", 0), std::string::npos) << call;
    EXPECT_FALSE(backend->status().installed);
  }

  // A unit file that cannot be written is reported and leaves nothing either.
  ASSERT_TRUE(writeFile(dir_.path() + "/units-file", "", 0644));
  calls();
  env_.unitDir = dir_.path() + "/units-file";
  ASSERT_FALSE(systemdBackend(env_)->install());
  EXPECT_TRUE(calls().empty()) << "no tool runs without a unit file";
}

// Ctrl+C while the install waits for the daemon undoes it like any failure, instead of
// ending the command with a unit that is enabled and running.
TEST_F(SystemdTest, AnInterruptedInstallIsUndone) {
  env_.timing.daemonWait = 1h;  // only the interrupt ends this wait
  bool raised = false;
  env_.reachable = [&] {
    if (!raised) {
      raised = true;
      ::raise(SIGINT);
    }
    return false;
  };
  bool left = true;
  Status st = systemdBackend(env_)->install(&left);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "interrupted");
  EXPECT_FALSE(left);
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(flag("active"));
}

// The unit file is replaced through a temporary file, never written through: a link in its
// place is replaced (and put back by a failed attempt), the file it points to stays as it
// is. A unit that says the same already is not written at all.
TEST_F(SystemdTest, TheUnitFileIsReplacedWholeAndOnlyWhenItChanges) {
  ASSERT_TRUE(mkdirAll(unitDir_, 0755));
  const std::string elsewhere = dir_.path() + "/dotfiles-unit";
  ASSERT_TRUE(writeFile(elsewhere, "the user's own\n", 0644));
  std::filesystem::create_symlink(elsewhere, unitFile());

  daemonUp_ = false;
  ASSERT_FALSE(systemdBackend(env_)->install());
  EXPECT_EQ(readFile(elsewhere).value_or("<gone>"), "the user's own\n");
  ASSERT_TRUE(std::filesystem::is_symlink(unitFile()));
  EXPECT_EQ(std::filesystem::read_symlink(unitFile()), elsewhere);

  daemonUp_ = true;
  ASSERT_TRUE(systemdBackend(env_)->install());
  EXPECT_EQ(readFile(elsewhere).value_or("<gone>"), "the user's own\n");
  EXPECT_FALSE(std::filesystem::is_symlink(unitFile()));
  EXPECT_EQ(readFile(unitFile()).value_or(""), systemdUnit("/opt/veldrift/vdft"));
  EXPECT_FALSE(std::filesystem::exists(unitFile() + ".tmp"));

  struct stat before{}, after{};
  ASSERT_EQ(::stat(unitFile().c_str(), &before), 0);
  ASSERT_TRUE(systemdBackend(env_)->install());
  ASSERT_EQ(::stat(unitFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged unit is not rewritten";
}

// Two enables at once: the one that fails must not undo the other's install. The service
// lock makes the second wait until the first has finished, undo included.
TEST_F(SystemdTest, ConcurrentEnablesDoNotUndoEachOther) {
  std::mutex mu;
  std::condition_variable cv;
  bool firstWaiting = false, releaseFirst = false, secondDone = false, secondBlocked = false;
  Env first = env_;
  first.timing.daemonWait = 0ms;  // one look, then the failure and its undo
  first.reachable = [&] {
    std::unique_lock lock(mu);
    firstWaiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return releaseFirst; });
    return false;
  };
  Env second = env_;
  second.lockBusy = [&] {
    std::lock_guard lock(mu);
    secondBlocked = true;
    cv.notify_all();
  };
  Status firstResult, secondResult;
  std::thread a([&] { firstResult = systemdBackend(first)->install(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return firstWaiting; });
  }
  std::thread b([&] {
    Status st = systemdBackend(second)->install();
    std::lock_guard lock(mu);
    secondResult = std::move(st);
    secondDone = true;
    cv.notify_all();
  });
  {
    // The second either waits for the lock or, without one, runs to its end meanwhile.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return secondBlocked || secondDone; });
    releaseFirst = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  ASSERT_FALSE(firstResult);
  ASSERT_TRUE(secondResult) << secondResult.error().message();
  EXPECT_TRUE(secondBlocked);
  EXPECT_EQ(readFile(unitFile()).value_or("<gone>"), systemdUnit("/opt/veldrift/vdft"));
  EXPECT_TRUE(enabled());
  EXPECT_TRUE(flag("active"));
}

TEST_F(SystemdTest, FailuresCarryTheToolsOutput) {
  auto backend = systemdBackend(env_);
  ASSERT_TRUE(backend->install());
  ASSERT_TRUE(writeFile(dir_.path() + "/fail-disable", "Access denied\n", 0644));
  Status st = backend->uninstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl disable failed: Access denied");

  // No systemctl at all.
  test::ScopedEnv nopath("PATH", dir_.path() + "/nowhere");
  st = systemdBackend(env_)->install();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("systemctl daemon-reload failed: "), std::string::npos);
}

// A re-run of enable that fails (no user bus over ssh, su or cron; a step refused; a daemon
// that does not answer) leaves the unit the user already had exactly as it was: file,
// enablement and the running daemon. The fake systemctl fails only the second time.
TEST_F(SystemdTest, AFailedRerunKeepsTheUnitTheUserHad) {
  struct Case {
    std::string flag;  // what goes wrong the second time; "" = the daemon never answers
    std::string message;
  };
  for (const Case& c : {
           Case{"nobus", "systemctl daemon-reload failed: Failed to connect to bus: No medium found"},
           Case{"fail-enable", "systemctl enable failed: Failed to connect to bus: No medium found"},
           Case{"fail-start", "systemctl start failed: Failed to connect to bus: No medium found"},
           Case{"", "systemd unit started but the daemon did not become reachable"},
       }) {
    SCOPED_TRACE(c.message);
    daemonUp_ = true;
    ASSERT_TRUE(systemdBackend(env_)->install());
    const std::string unit = readFile(unitDir_ + "/veldrift.service").value_or("");
    calls();

    if (c.flag.empty()) {
      daemonUp_ = false;
    } else {
      setFlag(c.flag, "Failed to connect to bus: No medium found\n");
    }
    // Moved since: the second attempt writes another unit file, which must come back.
    Env moved = env_;
    moved.executable = [] { return Result<std::string>("/usr/local/bin/vdft"); };
    bool left = false;
    Status st = systemdBackend(moved)->install(&left);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(left) << "the user's unit is still in place";
    for (const auto& call : calls()) {
      EXPECT_NE(call, "--user stop veldrift.service");
      EXPECT_NE(call, "--user disable veldrift.service");
    }
    EXPECT_EQ(readFile(unitDir_ + "/veldrift.service").value_or("<gone>"), unit);
    EXPECT_TRUE(enabled());
    EXPECT_TRUE(flag("active"));
    if (!c.flag.empty()) {
      ASSERT_TRUE(removeFile(dir_.path() + "/" + c.flag));
    }
    ASSERT_TRUE(systemdBackend(env_)->uninstall());
  }

  // What the failed attempt itself enabled and started is undone when the unit was there
  // but neither enabled nor running.
  ASSERT_TRUE(mkdirAll(unitDir_, 0755));
  ASSERT_TRUE(writeFile(unitDir_ + "/veldrift.service", "the user's own\n", 0644));
  daemonUp_ = false;
  ASSERT_FALSE(systemdBackend(env_)->install());
  EXPECT_EQ(readFile(unitDir_ + "/veldrift.service").value_or("<gone>"), "the user's own\n");
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(flag("active"));
}

// Disable where nothing is installed succeeds, even with no systemctl on the system or one
// that cannot reach a user manager; a unit that is there still needs systemctl.
TEST_F(SystemdTest, DisableWithNothingInstalledSucceedsWithoutSystemctl) {
  {
    test::ScopedEnv nopath("PATH", dir_.path() + "/nowhere");
    EXPECT_TRUE(systemdBackend(env_)->uninstall());
  }
  setFlag("nobus");
  EXPECT_TRUE(systemdBackend(env_)->uninstall());
  ASSERT_TRUE(removeFile(dir_.path() + "/nobus"));

  ASSERT_TRUE(systemdBackend(env_)->install());
  test::ScopedEnv nopath("PATH", dir_.path() + "/nowhere");
  Status st = systemdBackend(env_)->uninstall();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("systemctl disable failed: "), std::string::npos);
  EXPECT_TRUE(fileExists(unitDir_ + "/veldrift.service"));
}

// Lingering that enable turned on is recorded and turned off again by disable; lingering the
// user had before is theirs and stays.
TEST_F(SystemdTest, DisableTurnsOffOnlyTheLingeringEnableTurnedOn) {
  auto backend = systemdBackend(env_);
  ASSERT_TRUE(backend->install());
  EXPECT_TRUE(flag("linger"));
  auto record = readFile(lingerRecord());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, "{\n  \"user\": \"tom\"\n}");
  ASSERT_TRUE(backend->install());  // a re-run keeps the record: lingering is still ours
  EXPECT_TRUE(fileExists(lingerRecord()));
  ASSERT_TRUE(backend->uninstall());
  EXPECT_FALSE(flag("linger"));
  EXPECT_FALSE(fileExists(lingerRecord()));

  setFlag("linger");  // the user's own
  calls();
  ASSERT_TRUE(backend->install());
  EXPECT_FALSE(fileExists(lingerRecord()));
  ASSERT_TRUE(backend->uninstall());
  EXPECT_TRUE(flag("linger"));
  for (const auto& call : calls()) EXPECT_NE(call, "loginctl disable-linger tom");

  // Refused lingering leaves no record; lingering that cannot be recorded is not asked for.
  ASSERT_TRUE(removeFile(dir_.path() + "/linger"));
  setFlag("deny-linger");
  ASSERT_TRUE(backend->install());
  EXPECT_FALSE(fileExists(lingerRecord()));
  ASSERT_TRUE(backend->uninstall());
  ASSERT_TRUE(removeFile(dir_.path() + "/deny-linger"));
  setFlag("blocked");  // a file where the directory should be
  Env unrecordable = env_;
  unrecordable.stateDir = dir_.path() + "/blocked/state";
  calls();
  ASSERT_TRUE(systemdBackend(unrecordable)->install());
  for (const auto& call : calls()) EXPECT_NE(call, "loginctl enable-linger tom");
  EXPECT_FALSE(flag("linger"));
}

// The command keeps auto_start in step with what is in place: a failed re-run leaves the
// user's unit and the setting on, even without a user bus (when systemctl cannot see the
// unit at all); a failed fresh install turns it off; disable turns it off, also with nothing
// installed and no systemctl.
TEST_F(SystemdTest, ServiceCommandKeepsAutoStartInStep) {
  test::TempHome home;
  test::ScopedEnv container("VDFT_CONTAINER", std::nullopt);
  std::ostringstream out;
  cli::setOutput(&out);
  cli::setColorEnabled(false);
  autostart::setBackendFactory([this] { return systemdBackend(env_); });
  struct Restore {
    ~Restore() {
      autostart::setBackendFactory(nullptr);
      cli::setOutput(nullptr);
    }
  } restore;

  ASSERT_TRUE(cli::runService({"enable"}));
  EXPECT_TRUE(config::LoadSettings().AutoStart);
  // Over ssh without a user bus: the unit stays enabled, though the status cannot tell.
  setFlag("nobus");
  Status st = cli::runService({"enable"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "could not enable autostart: systemctl daemon-reload failed: Failed to connect to bus: No medium found");
  EXPECT_TRUE(fileExists(unitFile()));
  EXPECT_TRUE(enabled());
  EXPECT_FALSE(systemdBackend(env_)->status().installed);
  EXPECT_TRUE(config::LoadSettings().AutoStart);
  ASSERT_TRUE(removeFile(dir_.path() + "/nobus"));

  // A failure that leaves the user's enabled unit keeps the setting on.
  daemonUp_ = false;
  ASSERT_FALSE(cli::runService({"enable"}));
  EXPECT_TRUE(config::LoadSettings().AutoStart);
  daemonUp_ = true;

  ASSERT_TRUE(cli::runService({"disable"}));
  EXPECT_FALSE(config::LoadSettings().AutoStart);
  // A fresh install that fails leaves nothing, and the setting says so.
  ASSERT_TRUE(config::SetSetting("auto-start", "on"));
  daemonUp_ = false;
  ASSERT_FALSE(cli::runService({"enable"}));
  EXPECT_FALSE(fileExists(unitFile()));
  EXPECT_FALSE(config::LoadSettings().AutoStart);
  daemonUp_ = true;

  ASSERT_TRUE(config::SetSetting("auto-start", "on"));
  test::ScopedEnv nopath("PATH", dir_.path() + "/nowhere");
  ASSERT_TRUE(cli::runService({"disable"}));
  EXPECT_FALSE(config::LoadSettings().AutoStart);
}

}  // namespace
}  // namespace vdft::autostart
