#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include "base/file.hpp"
#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "config/settings.hpp"
#include "support/config_env.hpp"
#include "support/terminal_check.hpp"

namespace vdft::cli {
namespace {

class CliConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerCommands();
    setOutput(&out_);
    setColorEnabled(false);
    setUpdateCheckHook([] {});
    setTermWidthOverride(100);
  }
  void TearDown() override {
    setOutput(nullptr);
    setUpdateCheckHook(nullptr);
    setTermWidthOverride(0);
  }
  std::pair<std::string, std::string> run(const Args& args) {
    out_.str("");
    Status st = Execute(args);
    return {out_.str(), st ? std::string() : st.error().message()};
  }

  test::TempHome home_;
  test::ScopedEnv container_{"VDFT_CONTAINER", std::nullopt};
  std::ostringstream out_;
};

TEST_F(CliConfigTest, ListShowsEverySettingAligned) {
  ASSERT_TRUE(config::SetSetting("notify-webhook", "https://hooks.example/x"));
  std::string path = home_.configDir() + "/config.json";
  std::string pathIndent((100 - path.size()) / 2, ' ');
  std::string want = "\n"
                     "                                           vdft settings\n" +
                     pathIndent + path + "\n" +
                     "\n"
                     "        auto-start      off     Start the daemon automatically on boot/login (managed by 'vdft service')\n"
                     "        auto-update     on      Daemon self-updates in the background without dropping tunnels\n"
                     "        boot-all        off     Connect every enabled tunnel when the daemon starts\n"
                     "        boot-tunnels    \xe2\x80\x94       Comma-separated tunnel selectors to connect on daemon start\n"
                     "        health-check    on      Probe the local service port so 'vdft ps' shows reachability\n"
                     "        metrics         off     Serve Prometheus metrics and a readiness probe at HOST:PORT (off to disable)\n"
                     "        notify          on      Desktop notifications on tunnel up/down/failover\n"
                     "        notify-webhook  https://hooks.example/x  Webhook URL that receives a JSON POST per event (empty to disable)\n"
                     "\n"
                     "                             Change with vdft config set <key> <value>\n"
                     "\n";
  for (const Args& args : {Args{"config"}, Args{"config", "list"}, Args{"cfg", "ls"}}) {
    auto [out, err] = run(args);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, want);
  }
}

TEST_F(CliConfigTest, SetJoinsWordsAndConfirms) {
  auto [out, err] = run({"config", "set", "boot_tunnels", "a,", "b", ",a"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "\n                                       \xe2\x9c\x93 boot_tunnels = a,b,a\n\n");
  EXPECT_EQ(config::LoadSettings().BootTunnels, (std::vector<std::string>{"a", "b", "a"}));

  std::tie(out, err) = run({"config", "set", "notify-webhook", "https://x", "y"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(config::LoadSettings().NotifyWebhook, "https://x y");

  std::tie(out, err) = run({"config", "set", "notify-webhook", " "});
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("notify-webhook = \xe2\x80\x94\n"), std::string::npos) << out;
  EXPECT_EQ(config::LoadSettings().NotifyWebhook, "");

  std::tie(out, err) = run({"config", "get", "BOOT.TUNNELS"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "a,b,a\n");
  EXPECT_EQ(out.find("takes effect"), std::string::npos);
}

TEST_F(CliConfigTest, MetricsSaysWhenItTakesEffect) {
  const std::string note = "takes effect when the daemon restarts ('vdft daemon restart')";
  for (const char* value : {"[::1]:9464", "off"}) {
    auto [out, err] = run({"config", "set", "Metrics", value});
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find(std::string("Metrics = ") + value + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(note), std::string::npos) << out;
  }
  auto [out, err] = run({"config", "set", "metrics", "example.com:1"});
  (void)out;
  EXPECT_NE(err.find("invalid value for metrics: host must be"), std::string::npos) << err;
  EXPECT_EQ(config::LoadSettings().Metrics, "off");
}

// Standard output's descriptor on `fd` while the object lives. What commands print still goes
// to the test's stream (setOutput); only the terminal test looks at the descriptor.
class StdoutOn {
 public:
  explicit StdoutOn(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutOn() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutOn(const StdoutOn&) = delete;
  StdoutOn& operator=(const StdoutOn&) = delete;

 private:
  int saved_ = -1;
};

// `config get` is a form for programs: a pipe or file gets the stored value exactly, a person
// at a terminal gets it made safe. boot-tunnels holds selectors that may be the service's IDs.
TEST_F(CliConfigTest, GetIsExactForProgramsAndSafeOnATerminal) {
  const std::string stored = "web\x1b]0;PWNED\x07,\xC2\x9B" "2J\x7f";
  ASSERT_TRUE(config::SetSetting("boot-tunnels", stored));
  ASSERT_EQ(config::GetSetting("boot-tunnels", config::LoadSettings()).value_or(""), stored);

  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  {
    StdoutOn file(null);
    auto [out, err] = run({"config", "get", "boot-tunnels"});
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, stored + "\n");
  }
  ::close(null);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  {
    StdoutOn tty(terminal);
    auto [out, err] = run({"config", "get", "boot-tunnels"});
    EXPECT_EQ(err, "");
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(out, "web" + R + "]0;PWNED" + R + "," + R + "2J" + R + "\n");
    EXPECT_TRUE(test::inertOnTerminal(out));
  }
  ::close(terminal);
  ::close(master);
}

TEST_F(CliConfigTest, Errors) {
  struct Case {
    Args args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"config", "get"}, "usage: vdft config get <key>"},
           {{"config", "set", "notify-webhook"}, "usage: vdft config set <key> <value>"},
           {{"config", "set"}, "usage: vdft config set <key> <value>"},
           {{"config", "get", "colour"}, "unknown config key: colour"},
           {{"config", "set", "colour", "red"}, "unknown config key: colour"},
           {{"config", "set", "boot_all", "maybe"}, "invalid value for boot-all: expected on/off, got \"maybe\""},
           {{"config", "LIST"}, "unknown config subcommand: LIST (try get, set, list)"},
       }) {
    auto [out, err] = run(c.args);
    EXPECT_EQ(err, c.want);
  }
  EXPECT_FALSE(fileExists(config::SettingsPath()));
}

TEST(CliLayout, ModeConListing) {
  const char* listing =
      "\r\nStatus for device CON:\r\n----------------------\r\n    Lines:          9001\r\n"
      "    Columns:        120\r\n    Keyboard rate:  31\r\n    Code page:      437\r\n";
  EXPECT_EQ(widthFromModeConOutput(listing), 120);
  EXPECT_EQ(widthFromModeConOutput("Lines: 50\nColumns: 39\n"), 0);
  EXPECT_EQ(widthFromModeConOutput("Columns: 120\n"), 0);
  EXPECT_EQ(widthFromModeConOutput("Lines: x\nColumns: 120\nRate: 80\n"), 80);
  EXPECT_EQ(widthFromModeConOutput("Lines: -5\nA: 0\nColumns: 120\n"), 0);
  EXPECT_EQ(widthFromModeConOutput(""), 0);
}

TEST(CliLayout, WidthFallsBackToColumnsThen100) {
  if (::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO)) GTEST_SKIP() << "a terminal decides the width";
  struct Case {
    std::optional<std::string> columns;
    int want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 100}, {"50", 100}, {"60", 60}, {"132", 132}, {"wide", 100},
                                         {"80x", 100}}) {
    test::ScopedEnv env("COLUMNS", c.columns);
    EXPECT_EQ(getTermWidth(), c.want) << c.columns.value_or("<unset>");
  }
}

TEST(CliLayout, CentringAndPadding) {
  std::ostringstream o;
  setOutput(&o);
  setTermWidthOverride(20);
  printCentered("abcd\nab");
  EXPECT_EQ(o.str(), "        abcd\n        ab\n");
  o.str("");
  printCentered("this line is wider than the terminal");
  EXPECT_EQ(o.str(), "this line is wider than the terminal\n");
  EXPECT_EQ(contentMargin(), "");
  setTermWidthOverride(90);
  EXPECT_EQ(contentMargin(), "   ");
  o.str("");
  setColorEnabled(true);
  printCentered(okStyle.Render("\xe2\x9c\x93 done"));  // escape codes and "✓" count by display width
  EXPECT_EQ(o.str(), std::string(42, ' ') + okStyle.Render("\xe2\x9c\x93 done") + "\n");
  EXPECT_EQ(styledPad(okStyle.Render("on"), 6), okStyle.Render("on") + "    ");
  setColorEnabled(false);
  EXPECT_EQ(styledPad("\xe2\x80\x94", 3), "\xe2\x80\x94  ");
  EXPECT_EQ(styledPad("toolong", 3), "toolong");
  setTermWidthOverride(0);
  setOutput(nullptr);
}

}  // namespace
}  // namespace vdft::cli
