// Front-end commands that store something in credentials.json while other processes use it:
// each one changes only what it means to change, on top of the file as it is at that moment,
// so a token another process refreshed meanwhile (or a workspace just settled) survives.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>

#include "cli/command.hpp"
#include "cli/dashboard.hpp"
#include "cli/handlers.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "support/api_sim.hpp"
#include "support/config_env.hpp"

namespace vdft::cli {
namespace {

class CredentialWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetDevMode(true);
    setColorEnabled(false);
    setOutput(&out_);
    setTermWidthOverride(100);
    sim::Account a;
    a.userId = svc_.userId;
    a.email = "ada@example.test";
    a.workspaces = {{"personal", "personal", "ws_p", "Personal", "owner", false},
                    {"team-7", "team", "ws_7", "Raid Night", "member", false}};
    a.currentWorkspace = "personal";
    svc_.state->addAccount(a);
  }
  void TearDown() override {
    svc_.state->setRequestHook(nullptr);
    setOutput(nullptr);
    setTermWidthOverride(0);
    config::SetDevMode(false);
  }
  config::Credentials saved(const std::string& workspace) {
    config::Credentials c;
    c.Token = svc_.token;
    c.RefreshToken = svc_.refreshToken;
    c.UserID = svc_.userId;
    c.Username = "ada";
    c.Email = "ada@example.test";
    c.DeviceID = svc_.deviceId;
    c.PlanName = "OLD PLAN";
    c.WorkspaceID = workspace;
    return c;
  }
  // At the first request for `path`, another process stores a refreshed pair of tokens.
  void anotherProcessRefreshesDuring(const std::string& path) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    config::Credentials owner = saved("");
    svc_.state->setRequestHook([done, path, owner](const sim::SimRequest& r) {
      if (!r.path.starts_with(path) || done->exchange(true)) return;
      auto w = config::UpdateIfSameLogin(owner, [](config::Credentials& c) {
        c.Token = "token-of-another-process";
        c.RefreshToken = "refresh-of-another-process";
        return true;
      });
      ASSERT_TRUE(w && w->has_value());
    });
  }

  test::TempHome home_;
  test::SimService svc_{false};
  test::ScopedEnv base_{"VDFT_API_BASE", svc_.primaryUrl()};
  test::ScopedEnv secondary_{"VDFT_API_BASE_SECONDARY", std::nullopt};
  std::ostringstream out_;
};

TEST_F(CredentialWritesTest, CommandsKeepWhatOthersWroteMeanwhile) {
  struct Case {
    const char* name;
    const char* fileWorkspace;  // as saved before the command
    const char* during;         // the request during which another process refreshes
    std::function<Status()> run;
    const char* wantWorkspace;
  };
  const std::vector<Case> cases = {
      // The file has no workspace yet: the command's client settles it, then lists.
      {"connect", "", "/api/agent/tunnels", [] { return runConnect({}); }, "personal"},
      {"workspace use", "personal", "/api/agent/stats", [] { return runWorkspace({"use", "team-7"}); }, "team-7"},
      {"dashboard redraw", "personal", "/api/agent/tunnels",
       [] {
         tuiState st;
         st.refresh();
         if (st.listErr) return Status(fail(*st.listErr));
         return Status{};
       },
       "personal"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(config::Save(saved(tc.fileWorkspace)));
    anotherProcessRefreshesDuring(tc.during);
    auto st = tc.run();
    ASSERT_TRUE(st) << st.error().message();
    auto file = config::Load();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Token, "token-of-another-process");
    EXPECT_EQ(file->RefreshToken, "refresh-of-another-process");
    EXPECT_EQ(file->WorkspaceID, tc.wantWorkspace);
    EXPECT_EQ(file->PlanName, "FREE");  // what the command itself stores
    EXPECT_EQ(file->Email, "ada@example.test");
  }
}

TEST_F(CredentialWritesTest, WorkspaceSwitchWritesNothingOverAnotherLogin) {
  ASSERT_TRUE(config::Save(saved("personal")));
  // Signed in as someone else in another terminal while the workspace was being checked.
  svc_.state->setRequestHook([](const sim::SimRequest& r) {
    if (!r.path.starts_with("/api/agent/stats")) return;
    config::Credentials other;
    other.Token = "theirs";
    other.UserID = "someone-else";
    other.DeviceID = "their-device";
    ASSERT_TRUE(config::Save(other));
  });
  auto st = runWorkspace({"use", "team-7"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "account changed while switching workspace; nothing was saved");
  auto file = config::Load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->UserID, "someone-else");
  EXPECT_EQ(file->WorkspaceID, "");
}

}  // namespace
}  // namespace vdft::cli
