#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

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

TEST(AutostartDefinitions, TaskXmlWithEscapedUserAndPath) {
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Veldrift background daemon</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>CORP\\Tom &amp; Jerry</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>CORP\\Tom &amp; Jerry</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>true</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>255</Count>\n"
      "    </RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\Users\\Tom &amp; Jerry\\&lt;bin&gt;\\vdft.exe</Command>\n"
      "      <Arguments>daemon --scheduled</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  EXPECT_EQ(taskDefinition("C:\\Users\\Tom & Jerry\\<bin>\\vdft.exe", "CORP\\Tom & Jerry"), want);
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f\tg\rh\ni"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xD;h&#xA;i");
}

TEST(AutostartDefinitions, Utf16LittleEndianWithBom) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", std::string("\xFF\xFE", 2)},
      {"A<", std::string("\xFF\xFE" "A\0<\0", 6)},
      {"\xc3\xa9\xe2\x82\xac", std::string("\xFF\xFE\xE9\x00\xAC\x20", 6)},                 // é €
      {"\xf0\x9f\x98\x80", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)},                     // U+1F600: surrogates
      {"a\xff" "b", std::string("\xFF\xFE" "a\0\xFD\xFF" "b\0", 8)},                        // bad byte
  };
  for (const auto& c : cases) EXPECT_EQ(utf16LE(c.in), c.want) << c.in;
  std::string xml = utf16LE(taskDefinition("C:\\vdft.exe", "PC\\me"));
  EXPECT_EQ(xml.substr(0, 6), std::string("\xFF\xFE<\0?\0", 6));
}

TEST(AutostartDefinitions, SystemdUnit) {
  EXPECT_EQ(systemdUnit("/home/tom/my apps/100%/vdft"),
            "[Unit]\n"
            "Description=Veldrift background daemon\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/home/tom/my apps/100%%/vdft\" daemon --scheduled\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(systemdQuote("a\"b\\c$d"), "\"a\\\"b\\\\c$$d\"");
}

TEST(AutostartWait, PollsThenChecksOnceMore) {
  int calls = 0;
  EXPECT_TRUE(waitForDaemon([&] { return ++calls == 3; }, 2s, 1ms));
  EXPECT_EQ(calls, 3);
  calls = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForDaemon([&] { ++calls; return false; }, 50ms, 5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GE(calls, 2);
}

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
case "$1" in
  daemon-reload) exit 0 ;;
  enable) [ -f "$d/units/$2" ] || { echo "Unit file $2 does not exist." >&2; exit 1; }; touch "$d/enabled"; exit 0 ;;
  start) touch "$d/active"; exit 0 ;;
  stop) rm -f "$d/active"; exit 0 ;;
  disable)
    if [ -f "$d/enabled" ]; then rm -f "$d/enabled"; exit 0; fi
    echo "Failed to disable unit: Unit file $2 does not exist." >&2; exit 1 ;;
  is-enabled) [ -f "$d/enabled" ] ;;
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
// neither the file nor an enabled or running unit, and no lingering was asked for.
TEST_F(SystemdTest, AFailedInstallLeavesNoUnitBehind) {
  struct Case {
    std::string failing;  // "fail-<verb>" file, or "" for a daemon that never answers
    std::string message;
  };
  for (const Case& c : {
           Case{"daemon-reload", "systemctl daemon-reload failed: Failed to connect to bus: No medium found"},
           Case{"enable", "systemctl enable failed: Failed to connect to bus: No medium found"},
           Case{"start", "systemctl start failed: Failed to connect to bus: No medium found"},
           Case{"", "systemd unit started but the daemon did not become reachable"},
       }) {
    SCOPED_TRACE(c.message);
    const std::string flag = dir_.path() + "/fail-" + c.failing;
    if (!c.failing.empty()) {
      ASSERT_TRUE(writeFile(flag, "  Failed to connect to bus: No medium found \n", 0644));
    }
    daemonUp_ = !c.failing.empty();
    auto backend = systemdBackend(env_);
    Status st = backend->install();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    if (!c.failing.empty()) {
      ASSERT_TRUE(removeFile(flag));
    }
    EXPECT_FALSE(std::filesystem::exists(unitDir_ + "/veldrift.service"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/enabled"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/active"));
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
    Status st = systemdBackend(moved)->install();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    for (const auto& call : calls()) {
      EXPECT_NE(call, "--user stop veldrift.service");
      EXPECT_NE(call, "--user disable veldrift.service");
    }
    EXPECT_EQ(readFile(unitDir_ + "/veldrift.service").value_or("<gone>"), unit);
    EXPECT_TRUE(flag("enabled"));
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
  EXPECT_FALSE(flag("enabled"));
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

// The command keeps auto_start in step: a failed re-run that leaves nothing the system can
// vouch for turns it off; disable with nothing installed and no systemctl turns it off too.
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
  // Over ssh without a user bus: the unit stays, but nothing says it is in place.
  setFlag("nobus");
  Status st = cli::runService({"enable"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "could not enable autostart: systemctl daemon-reload failed: Failed to connect to bus: No medium found");
  EXPECT_TRUE(fileExists(unitDir_ + "/veldrift.service"));
  EXPECT_FALSE(config::LoadSettings().AutoStart);
  ASSERT_TRUE(removeFile(dir_.path() + "/nobus"));

  // A failure that leaves the user's enabled unit keeps the setting on.
  ASSERT_TRUE(cli::runService({"enable"}));
  daemonUp_ = false;
  ASSERT_FALSE(cli::runService({"enable"}));
  EXPECT_TRUE(config::LoadSettings().AutoStart);
  daemonUp_ = true;

  ASSERT_TRUE(cli::runService({"disable"}));
  EXPECT_FALSE(config::LoadSettings().AutoStart);
  ASSERT_TRUE(config::SetSetting("auto-start", "on"));
  test::ScopedEnv nopath("PATH", dir_.path() + "/nowhere");
  ASSERT_TRUE(cli::runService({"disable"}));
  EXPECT_FALSE(config::LoadSettings().AutoStart);
}

// schtasks is Windows-only: its backend runs here against a recording stand-in.
class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.tempDir = tmp_.path();
    env_.executable = [] { return Result<std::string>("C:\\Program Files\\Veldrift\\vdft.exe"); };
    env_.currentUser = [] { return Result<std::string>("CORP\\Tom & Jerry"); };
    env_.reachable = [this] { return daemonUp_; };
    env_.timing.daemonWait = 50ms;
    env_.timing.daemonPoll = 5ms;
    env_.run = [this](const std::vector<std::string>& argv) -> Result<platform::ProcessResult> {
      std::lock_guard lock(mu_);
      calls_.push_back(join(argv, " "));
      if (argv.size() > 5 && argv[1] == "/Create") {
        definitionPath_ = argv[5];
        auto bytes = readFile(argv[5]);
        definition_ = bytes ? *bytes : "";
      }
      auto it = answers_.find(argv[1]);
      if (it != answers_.end()) return it->second;
      return platform::ProcessResult{0, "SUCCESS"};
    };
  }

  test::TempDir tmp_;
  Env env_;
  bool daemonUp_ = true;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, platform::ProcessResult> answers_;
  std::string definitionPath_, definition_;
};

TEST_F(TaskSchedulerTest, InstallRegistersTheDefinitionAndCleansUp) {
  auto backend = taskSchedulerBackend(env_);
  ASSERT_TRUE(backend->install());
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0], "schtasks /Create /TN Veldrift /XML " + definitionPath_ + " /F");
  EXPECT_EQ(calls_[1], "schtasks /Run /TN Veldrift");
  EXPECT_EQ(std::filesystem::path(definitionPath_).parent_path(), std::filesystem::path(tmp_.path()));
  std::string name = std::filesystem::path(definitionPath_).filename().string();
  EXPECT_TRUE(name.starts_with("veldrift-task-") && name.ends_with(".xml")) << name;
  EXPECT_EQ(definition_, utf16LE(taskDefinition("C:\\Program Files\\Veldrift\\vdft.exe", "CORP\\Tom & Jerry")));
  EXPECT_FALSE(std::filesystem::exists(definitionPath_));

  answers_["/Create"] = {1, "ERROR: Access is denied.\r\n"};
  Status st = backend->install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "schtasks create failed: ERROR: Access is denied.");
  EXPECT_FALSE(std::filesystem::exists(definitionPath_));
  answers_.erase("/Create");

  answers_["/Run"] = {1, "ERROR: The task is disabled."};
  st = backend->install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "schtasks start failed: ERROR: The task is disabled.");
  answers_.erase("/Run");

  daemonUp_ = false;
  st = backend->install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "scheduled task started but the daemon did not become reachable");

  env_.currentUser = [] { return Result<std::string>(fail("no token")); };
  st = taskSchedulerBackend(env_)->install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "resolve current user: no token");
}

TEST_F(TaskSchedulerTest, UninstallAndStatus) {
  auto backend = taskSchedulerBackend(env_);
  answers_["/End"] = {1, "ERROR: whatever"};  // ignored
  ASSERT_TRUE(backend->uninstall());
  EXPECT_EQ(calls_, (std::vector<std::string>{"schtasks /End /TN Veldrift", "schtasks /Delete /TN Veldrift /F"}));

  for (const char* absent : {"ERROR: The system cannot find the file specified.", "ERROR: The task name does not exist"}) {
    answers_["/Delete"] = {1, absent};
    EXPECT_TRUE(backend->uninstall()) << absent;
  }
  answers_["/Delete"] = {1, "  ERROR: Access is denied. \r\n"};
  Status st = backend->uninstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "schtasks delete failed: ERROR: Access is denied.");

  State s = backend->status();
  EXPECT_TRUE(s.installed && s.running);
  EXPECT_EQ(s.description, "Task Scheduler task 'Veldrift' (daemon online; supervised and restarted after failures)");
  daemonUp_ = false;
  s = backend->status();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.description, "Task Scheduler task 'Veldrift' is installed, but the daemon is not responding");
  answers_["/Query"] = {1, "ERROR: The system cannot find the file specified."};
  s = backend->status();
  EXPECT_FALSE(s.installed || s.running);
  EXPECT_EQ(s.description, "Task Scheduler task 'Veldrift' not registered");
}

}  // namespace
}  // namespace vdft::autostart
