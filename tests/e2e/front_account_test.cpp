// Sign-in, account and read-only views, driving the built vdft against vdft-sim.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "support/front_env.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

// An account whose device codes wait for approval, with a team workspace.
constexpr const char* kManualScenario = R"({
  "settings": {"device_code_interval": 2},
  "accounts": [{
    "email": "ann@example.test", "username": "ann", "password": "pw-ann",
    "workspaces": [
      {"key": "personal", "type": "personal", "name": "Personal", "role": "owner"},
      {"key": "team_abc", "type": "team", "name": "Team ABC", "role": "admin"}
    ],
    "tunnels": [{"name": "Web", "protocol": "tcp", "local_port": 8080, "remote_port": 28081}]
  }]
})";

class FrontAccount : public ::testing::Test {
 protected:
  // Signing in starts the background daemon; it ends with the test.
  void TearDown() override {
    if (sim) run({"daemon", "stop"});
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runVdft(args, home.path(), sim->api(), input);
  }
  std::string credentialsPath() const { return home.path() + "/.veldrift/credentials.json"; }
  TempDir home;
  std::unique_ptr<SimProcess> sim;
};

TEST_F(FrontAccount, DeviceFlowApprovedInBrowserThenStatusWorkspaceAndLogout) {
  sim = std::make_unique<SimProcess>(kManualScenario);
  ASSERT_TRUE(sim->ok());
  std::string userId = sim->ready()["accounts"][0]["user_id"].get<std::string>();

  VdftProcess login({"login"}, home.path(), sim->api());
  std::string code = sim->waitForUserCode(10s);
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(sim->admin("POST", "/device-codes/approve", {{"user_code", code}, {"user_id", userId}})
                  .value("ok", false));
  RunResult r = login.wait(20s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Sign in to Veldrift"), std::string::npos);
  EXPECT_NE(r.out.find("   " + code), std::string::npos);
  EXPECT_NE(r.out.find(sim->api() + "/device"), std::string::npos);
  EXPECT_NE(r.out.find("✓ Approved"), std::string::npos);
  EXPECT_NE(r.out.find("Logged in as ann (ann@example.test)"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(credentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  r = run({"status"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("ann <ann@example.test>  ·   FREE   ·  vdev"), std::string::npos) << r.out;
  // Signing in started the daemon and told it to reload; its client settled the workspace.
  EXPECT_NE(r.out.find("workspace  personal"), std::string::npos) << r.out;
  EXPECT_EQ(run({"daemon", "health"}).out, "healthy\n");

  r = run({"workspace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Workspaces:\n"
            "  * personal                             Personal (owner)\n"
            "    team_abc                             Team ABC (admin)\n");

  for (auto args : std::vector<std::vector<std::string>>{{"workspace", "use"}, {"workspace", "list"},
                                                         {"workspace", "use", "a", "b"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usage: vdft workspace [use <personal|team-id>]\n");
  }
  r = run({"workspace", "use", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "workspace \"nope\" is not available to this account\n");
  r = run({"workspace", "use", "PERSONAL"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Already using workspace personal.\n");

  r = run({"workspace", "use", " TEAM_ABC "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Using workspace team_abc. Running tunnels were stopped; run 'vdft connect' to start tunnels here.\n");
  r = run({"status"});
  EXPECT_NE(r.out.find("workspace  team_abc"), std::string::npos) << r.out;

  r = run({"logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Logged out.\n");
  r = run({"logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Not logged in.\n");
  r = run({"status"});
  EXPECT_NE(r.out.find("Not logged in"), std::string::npos);
  EXPECT_NE(r.out.find("Run: vdft login"), std::string::npos);
}

TEST_F(FrontAccount, LogoutKeepsTheDeviceIdentityForTheNextLogin) {
  sim = std::make_unique<SimProcess>();  // the demo account is approved at once
  ASSERT_TRUE(sim->ok());
  auto deviceID = [&] {
    auto j = nlohmann::json::parse(readFile(credentialsPath()).value_or("{}"), nullptr, false);
    return j.is_object() ? j.value("device_id", std::string()) : std::string();
  };
  ASSERT_EQ(run({"login"}).status, 0);
  std::string first = deviceID();
  ASSERT_EQ(first.size(), 36u);

  RunResult r = run({"logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_FALSE(readFile(credentialsPath()).has_value()) << "logged out means no credentials file";
  EXPECT_NE(run({"status"}).out.find("Not logged in"), std::string::npos);

  r = run({"login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(deviceID(), first) << "the same machine is the same device";
}

// The service names a current workspace that its own catalogue lacks.
constexpr const char* kUnlistedCurrentWorkspace = R"({
  "accounts": [{
    "email": "bo@example.test", "username": "bo", "password": "pw-bo", "demo": true,
    "current_workspace": "team_gone",
    "workspaces": [
      {"key": "personal", "type": "personal", "name": "Personal", "role": "owner"},
      {"key": "team_abc", "type": "team", "name": "Team ABC", "role": "admin"}
    ],
    "tunnels": [{"name": "Web", "protocol": "tcp", "local_port": 8080, "remote_port": 28081}]
  }]
})";

TEST_F(FrontAccount, ACatalogueWithoutItsCurrentWorkspaceIsRepairedWithWorkspaceUse) {
  sim = std::make_unique<SimProcess>(kUnlistedCurrentWorkspace);
  ASSERT_TRUE(sim->ok());
  RunResult r = run({"login"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Other commands fail, and say how to fix it.
  const std::string why = "current workspace \"team_gone\" is missing from the workspace catalog";
  r = run({"tunnels"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, why + " - choose a workspace with 'vdft workspace use <personal|team-id>' (list them with "
                         "'vdft workspace')\n");

  // The catalogue can be listed, and a workspace chosen from it.
  r = run({"workspace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Workspaces:\n"
            "    personal                             Personal (owner)\n"
            "    team_abc                             Team ABC (admin)\n"
            "\nNo workspace is selected: the service's " + why + ".\n"
            "Choose one with 'vdft workspace use <personal|team-id>'.\n");
  r = run({"workspace", "use", "team_gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "workspace \"team_gone\" is not available to this account\n");
  r = run({"workspace", "use", "personal"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Using workspace personal. Running tunnels were stopped; run 'vdft connect' to start tunnels here.\n");

  r = run({"tunnels"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Web"), std::string::npos) << r.out;
  EXPECT_NE(run({"status"}).out.find("workspace  personal"), std::string::npos);
}

TEST_F(FrontAccount, DeniedAndExpiredDeviceCodes) {
  sim = std::make_unique<SimProcess>(kManualScenario);
  ASSERT_TRUE(sim->ok());
  for (std::string action : {"deny", "expire"}) {
    VdftProcess login({"login"}, home.path(), sim->api());
    std::string code = sim->waitForUserCode(10s);
    ASSERT_FALSE(code.empty());
    sim->admin("POST", "/device-codes/" + action, {{"user_code", code}});
    RunResult r = login.wait(20s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, action == "deny" ? "request was denied in the browser\n" : "code expired — run 'vdft login' again\n");
    EXPECT_FALSE(readFile(credentialsPath()).has_value());
  }
}

TEST_F(FrontAccount, DemoAccountAutoApprovedAndViews) {
  sim = std::make_unique<SimProcess>();  // built-in scenario: the demo account is approved at once
  ASSERT_TRUE(sim->ok());

  RunResult r = run({"tunnels"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "not logged in - run 'vdft login' first\n");
  r = run({"stats"});
  EXPECT_EQ(r.err, "not logged in - run 'vdft login' first\n");

  r = run({"login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Logged in as demo (demo@veldrift.test)"), std::string::npos);

  r = run({"tunnels"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Your Tunnels"), std::string::npos);
  EXPECT_NE(r.out.find("1   Web demo      TCP   8080 → 28080"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3   Voice         UDP   9987 → 29987"), std::string::npos);
  EXPECT_NE(r.out.find("disabled  idle"), std::string::npos);
  EXPECT_NE(r.out.find("3 tunnel(s)"), std::string::npos);

  // Piped: one snapshot after an empty line, no alternate screen.
  r = run({"stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\n", 0), 0u);
  EXPECT_EQ(r.out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(r.out.find("Veldrift usage"), std::string::npos);
  EXPECT_NE(r.out.find("plan    FREE  ·  tunnels 0/3 (limit 3)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rate    0.00 Mbps  ·  peak 0.00 Mbps"), std::string::npos);

  // Signing in started the daemon (to load the new credentials); it runs nothing yet.
  r = run({"ps", "5"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(r.out.find("No running sessions. Start one with vdft connect"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("\n", 0), 0u);
}

TEST_F(FrontAccount, LegacyLoginWithPipedInput) {
  sim = std::make_unique<SimProcess>();
  ASSERT_TRUE(sim->ok());
  RunResult r = run({"login", "--legacy"}, "demo@veldrift.test\nwrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Legacy login (email + password) is INSECURE and deprecated."), std::string::npos);
  EXPECT_NE(r.out.find("Email: Password: Authenticating... ✗"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("authentication failed: ", 0), 0u) << r.err;

  r = run({"login", "--legacy"}, "\n");
  EXPECT_EQ(r.err, "email is required\n");
  r = run({"login", "--legacy"}, "demo@veldrift.test\n\n");
  EXPECT_EQ(r.err, "password is required\n");

  r = run({"login", "--legacy", "--ignored"}, "demo@veldrift.test\ndemo-password\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Authenticating... ✓"), std::string::npos);
  EXPECT_NE(r.out.find("Logged in as demo (demo@veldrift.test)"), std::string::npos);
  auto saved = readFile(credentialsPath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("demo-password"), std::string::npos);  // the password is never stored
}

}  // namespace
}  // namespace vdft::test
