// Autostart's pure texts (the task definition, UTF-16, the systemd unit), the daemon wait,
// and the Task Scheduler backend against a recording stand-in for schtasks. The systemd
// backend is in autostart_systemd_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "autostart/autostart.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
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

  // What a failed install left is what schtasks says is registered.
  answers_["/Run"] = {1, "ERROR: The task is disabled."};
  bool left = false;
  st = backend->install(&left);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "schtasks start failed: ERROR: The task is disabled.");
  EXPECT_TRUE(left);
  answers_["/Query"] = {1, "ERROR: The system cannot find the file specified."};
  EXPECT_FALSE(backend->install(&left));
  EXPECT_FALSE(left);
  answers_.erase("/Query");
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
