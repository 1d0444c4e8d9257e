// The dashboard on a real terminal against vdft-sim: signed out, signing in, a long tunnel
// list, commands typed at the prompt, connect/attach/detach, an unknown word and leaving;
// and the status view when output is not a terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "support/front_env.hpp"
#include "support/front_tmux.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

// Fifteen tunnels; the first leads to a local web server.
std::string scenario(int webPort) {
  std::string tunnels;
  for (int i = 1; i <= 15; ++i) {
    if (i > 1) tunnels += ",\n";
    tunnels += fmt::format(R"({{"name": "Svc{:02}", "protocol": "tcp", "local_port": {}, "remote_port": {}}})", i,
                           i == 1 ? webPort : 20000 + i, 28300 + i);
  }
  return fmt::format(R"({{
  "plans": [{{"id": "plan_pro", "name": "PRO", "tunnel_limit": 25, "single_active_device": false}}],
  "accounts": [{{
    "email": "demo@veldrift.test", "username": "demo", "password": "demo-password", "plan": "plan_pro",
    "demo": true,
    "tunnels": [{}]
  }}]
}})",
                     tunnels);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class FrontDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    web = std::make_unique<WebServer>("hello through the dashboard");
    sim = std::make_unique<SimProcess>(scenario(web->port()));
    ASSERT_TRUE(sim->ok());
  }
  void TearDown() override {
    if (sim && sim->ok()) run({"daemon", "stop"});
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runVdft(args, home.path(), sim->api(), input, 40s);
  }
  std::string env() const {
    return "env HOME=" + home.path() + " VDFT_DEV=1 VDFT_API_BASE=" + sim->api() + " NO_COLOR=1 ";
  }
  // Types a line at the prompt.
  void type(const Tmux& tmux, const std::string& line) {
    tmux.keys(line, true);
    tmux.keys("Enter");
  }

  TempDir home;
  std::unique_ptr<WebServer> web;
  std::unique_ptr<SimProcess> sim;
};

TEST_F(FrontDashboard, RedirectedOutputGetsTheStatusView) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Not logged in")) << r.out;
  EXPECT_FALSE(contains(r.out, "\x1b[2J")) << r.out;
  EXPECT_FALSE(contains(r.out, "vdft › ")) << r.out;

  ASSERT_EQ(run({"login", "--legacy"}, "demo@veldrift.test\ndemo-password\n").status, 0);
  r = run({"dashboard"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "demo <demo@veldrift.test>")) << r.out;
  EXPECT_FALSE(contains(r.out, "Svc01")) << r.out;
  EXPECT_FALSE(contains(r.out, "vdft › ")) << r.out;
}

TEST_F(FrontDashboard, SessionInATerminal) {
  const char* bin = std::getenv("VDFT_BIN");
  ASSERT_NE(bin, nullptr);
  Tmux tmux;
  ASSERT_TRUE(tmux.start(home.path(), env() + bin + "; echo EXIT=$?; sleep 30\n"));

  // Signed out.
  ASSERT_TRUE(tmux.waitFor("get started — type login · help · quit", 20s)) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "Type login to sign in and view your tunnels")) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "vdft ›")) << tmux.screen();

  // Signing in at the prompt; the page comes back with the tunnels.
  type(tmux, "login --legacy");
  ASSERT_TRUE(tmux.waitFor("Email:", 10s)) << tmux.screen();
  type(tmux, "demo@veldrift.test");
  ASSERT_TRUE(tmux.waitFor("Password:", 10s)) << tmux.screen();
  type(tmux, "demo-password");
  ASSERT_TRUE(tmux.waitFor("Logged in as demo", 15s)) << tmux.screen();
  ASSERT_TRUE(tmux.waitFor("Press Enter to return…", 10s)) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("+3 more", 20s)) << tmux.screen();
  std::string page = tmux.screen();
  EXPECT_TRUE(contains(page, "Svc01")) << page;
  EXPECT_TRUE(contains(page, "Svc12")) << page;
  EXPECT_FALSE(contains(page, "Svc13")) << page;
  EXPECT_TRUE(contains(page, "15 tunnels  •  15 enabled  •  0 live")) << page;
  EXPECT_TRUE(contains(page, "commands — connect · private · ps")) << page;
  EXPECT_TRUE(contains(page, "demo <demo@veldrift.test>")) << page;
  EXPECT_TRUE(contains(page, " PRO ")) << page;

  // A command typed as on the command line.
  type(tmux, "vdft ps");
  ASSERT_TRUE(tmux.waitFor("No running sessions.", 15s)) << tmux.screen();
  EXPECT_FALSE(contains(tmux.screen(), "+3 more")) << tmux.screen();  // ran on a cleared screen
  ASSERT_TRUE(tmux.waitFor("Press Enter to return…", 10s)) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("+3 more", 15s)) << tmux.screen();

  // Connect runs in the background; the page then shows the running hints.
  type(tmux, "connect 1");
  ASSERT_TRUE(tmux.waitFor("1 session(s) running in background.", 30s)) << tmux.screen();
  ASSERT_TRUE(tmux.waitFor("Press Enter to return…", 10s)) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("running — logs <id> · attach <id> · stop <id>", 15s)) << tmux.screen();

  // Attach to the only session, detach, and come back to the page.
  type(tmux, "attach");
  ASSERT_TRUE(tmux.waitFor("Attached — ", 15s)) << tmux.screen();
  type(tmux, "d");
  ASSERT_TRUE(tmux.waitFor("Detached — tunnels keep running.", 10s)) << tmux.screen();
  ASSERT_TRUE(tmux.waitFor("Press Enter to return…", 10s)) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("running — logs <id>", 15s)) << tmux.screen();
  EXPECT_TRUE(contains(run({"ps"}).out, "1 session(s)"));

  // Attaching by a name nobody has fails with its message.
  type(tmux, "attach nosuch");
  ASSERT_TRUE(tmux.waitFor("Error: no such session: nosuch", 10s)) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("running — logs <id>", 15s)) << tmux.screen();

  // An unknown word.
  type(tmux, "Frobnicate now");
  ASSERT_TRUE(tmux.waitFor("Unknown command: Frobnicate", 10s)) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "Type help for available commands.")) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("running — logs <id>", 15s)) << tmux.screen();

  // Leaving keeps the tunnels running.
  type(tmux, "q");
  ASSERT_TRUE(tmux.waitFor("EXIT=0", 10s)) << tmux.screen();
  EXPECT_TRUE(contains(run({"ps"}).out, "1 session(s)"));
}

}  // namespace
}  // namespace vdft::test
