// The authenticated client built from credentials.json: workspace resolution recorded in the
// file, token refreshes persisted only into the same login's file.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/authed_client.hpp"
#include "base/file.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"
#include "support/api_sim.hpp"
#include "support/config_env.hpp"
#include "support/credentials_lock.hpp"

namespace vdft {
namespace {

class AuthedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetDevMode(true);
    base_.emplace("VDFT_API_BASE", svc_.primaryUrl());
    secondary_.emplace("VDFT_API_BASE_SECONDARY", std::nullopt);
    creds_.Token = svc_.token;
    creds_.RefreshToken = svc_.refreshToken;
    creds_.UserID = svc_.userId;
    creds_.Username = "ada";
    creds_.Email = "ada@example.test";
    creds_.DeviceID = svc_.deviceId;
    creds_.PlanName = "FREE";
    ASSERT_TRUE(config::Save(creds_));
  }
  void TearDown() override { config::SetDevMode(false); }

  api::ClientOptions options() {
    auto o = svc_.options();
    o.statePath = "";
    return o;
  }
  void useTeamWorkspace(const std::string& current) {
    sim::Account a;
    a.userId = svc_.userId;
    a.email = "ada@example.test";
    a.workspaces = {{"personal", "personal", "ws_p", "Personal", "owner", false},
                    {"team-7", "team", "ws_7", "Raid Night", "member", false}};
    a.currentWorkspace = current;
    svc_.state->addAccount(a);
  }

  test::TempHome home_;
  test::SimService svc_{false};
  std::optional<test::ScopedEnv> base_, secondary_;
  config::Credentials creds_;
};

TEST_F(AuthedClientTest, WorkspaceIsResolvedOnceAndRecorded) {
  struct Case {
    const char* current;
    const char* expected;
  };
  for (const Case& tc : {Case{"team-7", "team-7"}, Case{"", "personal"}}) {
    SCOPED_TRACE(tc.current);
    useTeamWorkspace(tc.current);
    ASSERT_TRUE(config::Save(creds_));
    svc_.state->clearRequests();

    auto c = api::AuthedClient(creds_, options());
    EXPECT_FALSE(c->InitError());
    EXPECT_EQ(c->WorkspaceID(), tc.expected);
    auto saved = config::Load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->WorkspaceID, tc.expected);
    EXPECT_EQ(saved->Token, creds_.Token);  // the rest of the file is as it was

    // A client built later from the file asks the service nothing and sends the workspace.
    auto again = api::AuthedClient(*saved, options());
    ASSERT_TRUE(again->GetStats());
    EXPECT_EQ(svc_.count("", "GET", "/api/agent/workspaces"), 1);
    auto reqs = svc_.state->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().headers.at("x-workspace-id"), tc.expected);
  }
}

TEST_F(AuthedClientTest, WorkspaceMissingFromCatalogFailsEveryRequest) {
  useTeamWorkspace("team-gone");
  auto c = api::AuthedClient(creds_, options());
  ASSERT_TRUE(c->InitError());
  svc_.state->clearRequests();
  auto r = c->GetStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "current workspace \"team-gone\" is missing from the workspace catalog");
  EXPECT_TRUE(svc_.state->requests().empty());
  EXPECT_EQ(config::Load()->WorkspaceID, "");
  EXPECT_EQ(c->WorkspaceID(), "");
}

TEST_F(AuthedClientTest, ResolutionFailuresAndRaces) {
  // The catalogue cannot be fetched.
  sim::Fault f;
  f.pathPrefix = "/api/agent/workspaces";
  f.status = 503;
  f.body = "<html>down</html>";
  f.contentType = "text/html";
  f.times = 1;
  svc_.state->addFault(f);
  auto c = api::AuthedClient(creds_, options());
  ASSERT_TRUE(c->InitError());
  EXPECT_EQ(c->InitError()->message(), "resolve workspace: HTTP 503: <html>down</html>");

  // Another process picked a workspace meanwhile: that choice wins and the file stays.
  config::Credentials other = creds_;
  other.WorkspaceID = "team-7";
  ASSERT_TRUE(config::Save(other));
  c = api::AuthedClient(creds_, options());
  EXPECT_FALSE(c->InitError());
  EXPECT_EQ(c->WorkspaceID(), "team-7");

  // The file now belongs to another login.
  other.UserID = "someone-else";
  other.WorkspaceID = "";
  ASSERT_TRUE(config::Save(other));
  c = api::AuthedClient(creds_, options());
  ASSERT_TRUE(c->InitError());
  EXPECT_EQ(c->InitError()->message(), "account changed while resolving workspace");
  EXPECT_EQ(config::Load()->WorkspaceID, "");
}

TEST_F(AuthedClientTest, RefreshIsSavedForTheSameLoginOnly) {
  auto c = api::AuthedClient(creds_, options());
  ASSERT_FALSE(c->InitError());
  svc_.state->expireAccessTokens(svc_.userId);
  ASSERT_TRUE(c->GetStats());
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, c->Token());
  EXPECT_NE(saved->Token, creds_.Token);
  EXPECT_EQ(saved->RefreshToken, c->RefreshToken());
  EXPECT_EQ(saved->WorkspaceID, "personal");

  // Logged out in another terminal: the next refresh keeps the token in memory only.
  ASSERT_TRUE(removeFile(config::CredentialsPath()));
  std::string before = c->Token();
  svc_.state->expireAccessTokens(svc_.userId);
  ASSERT_TRUE(c->GetStats());
  EXPECT_NE(c->Token(), before);
  EXPECT_FALSE(fileExists(config::CredentialsPath()));

  // Another account logged in meanwhile: its file is left alone.
  config::Credentials other = creds_;
  other.UserID = "someone-else";
  other.Token = "their-token";
  ASSERT_TRUE(config::Save(other));
  svc_.state->expireAccessTokens(svc_.userId);
  ASSERT_TRUE(c->GetStats());
  EXPECT_EQ(config::Load()->Token, "their-token");
}

// A refreshed pair whose save failed (disk full, an unwritable temporary file) is the only
// live copy of the login: the spent pair still in credentials.json is never taken back at
// a later 401, and the live pair is written as soon as the file can take it again.
TEST_F(AuthedClientTest, AFailedSaveNeverBringsBackTheSpentPair) {
  auto c = api::AuthedClient(creds_, options());
  ASSERT_FALSE(c->InitError());
  const config::Credentials spent = *config::Load();
  // The temporary file of every save is a directory now: each save fails.
  const std::string blocker = config::CredentialsPath() + ".tmp";
  ASSERT_TRUE(mkdirAll(blocker, 0700));

  // First expiry: refreshed, but not saved; the request fails as the refresh's save did.
  svc_.state->expireAccessTokens(svc_.userId);
  auto r = c->GetStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unauthorized - run 'vdft login' to re-authenticate");
  const std::string firstRefresh = c->RefreshToken();
  EXPECT_NE(firstRefresh, spent.RefreshToken);
  EXPECT_EQ(config::Load()->RefreshToken, spent.RefreshToken);
  EXPECT_TRUE(c->GetStats());  // the live pair serves

  // Second expiry, the file still unwritable: the 401 refreshes with the live refresh
  // token instead of taking the spent pair from the file.
  svc_.state->expireAccessTokens(svc_.userId);
  svc_.state->clearRequests();
  EXPECT_FALSE(c->GetStats());
  EXPECT_EQ(svc_.count("", "POST", "/api/agent/refresh"), 1);
  EXPECT_NE(c->Token(), spent.Token);
  EXPECT_NE(c->RefreshToken(), firstRefresh);

  // The file can be written again: the next request saves the live pair first, so every
  // other holder of the login finds it there.
  ASSERT_TRUE(std::filesystem::remove(blocker));
  svc_.state->clearRequests();
  ASSERT_TRUE(c->GetStats());
  EXPECT_EQ(svc_.count("", "POST", "/api/agent/refresh"), 0);
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, c->Token());
  EXPECT_EQ(saved->RefreshToken, c->RefreshToken());
  EXPECT_EQ(saved->WorkspaceID, "personal");
  auto other = api::AuthedClient(*saved, options());
  EXPECT_TRUE(other->GetStats());

  // A pair another process stored after the failed save wins over the unsaved one.
  ASSERT_TRUE(mkdirAll(blocker, 0700));
  svc_.state->expireAccessTokens(svc_.userId);
  EXPECT_FALSE(c->GetStats());
  ASSERT_TRUE(std::filesystem::remove(blocker));
  auto newer = api::AuthedClient(*config::Load(), options());
  newer->SetRefreshToken(c->RefreshToken());
  ASSERT_TRUE(newer->Refresh());  // saved by `newer`
  svc_.state->expireAccessTokens(svc_.userId);
  ASSERT_TRUE(newer->Refresh());
  const config::Credentials stored = *config::Load();
  EXPECT_EQ(stored.Token, newer->Token());
  ASSERT_TRUE(c->GetStats());
  EXPECT_EQ(config::Load()->Token, stored.Token);  // not overwritten with c's older pair
  EXPECT_EQ(c->Token(), stored.Token);             // taken at the 401 instead
}

// A pair whose save failed outlives the client that holds it: a command ends, its client
// goes away and saves the pair then, so the next client built from the file carries on.
// Without a way to save it, the file keeps the spent pair and the login would be gone.
TEST_F(AuthedClientTest, AnUnsavedPairIsSavedWhenItsClientGoesAway) {
  auto first = api::AuthedClient(creds_, options());
  ASSERT_FALSE(first->InitError());
  const std::string blocker = config::CredentialsPath() + ".tmp";
  ASSERT_TRUE(mkdirAll(blocker, 0700));
  svc_.state->expireAccessTokens(svc_.userId);
  EXPECT_FALSE(first->GetStats());  // refreshed, but not saved
  const api::StoredTokens live{first->Token(), first->RefreshToken()};
  EXPECT_NE(config::Load()->RefreshToken, live.refreshToken);

  ASSERT_TRUE(std::filesystem::remove(blocker));
  first.reset();
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, live.token);
  EXPECT_EQ(saved->RefreshToken, live.refreshToken);
  EXPECT_EQ(saved->WorkspaceID, "personal");

  svc_.state->expireAccessTokens(svc_.userId);
  auto next = api::AuthedClient(*saved, options());
  auto r = next->GetStats();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(config::Load()->Token, next->Token());
}

// A client that replaces another for the same login (the daemon's reload, the dashboard's
// redraw) goes on with the pair the other could not save while the file still holds the
// pair it replaced, and saves it once it can; a pair stored meanwhile by someone else wins.
TEST_F(AuthedClientTest, AReplacingClientTakesOverTheUnsavedPair) {
  auto first = api::AuthedClient(creds_, options());
  ASSERT_FALSE(first->InitError());
  const std::string blocker = config::CredentialsPath() + ".tmp";
  ASSERT_TRUE(mkdirAll(blocker, 0700));
  svc_.state->expireAccessTokens(svc_.userId);
  EXPECT_FALSE(first->GetStats());
  const api::StoredTokens live{first->Token(), first->RefreshToken()};

  auto second = api::AuthedClient(*config::Load(), options());
  second->TakeOverUnsaved(*first);
  EXPECT_EQ(second->RefreshToken(), live.refreshToken);
  first.reset();  // no longer saves: the second does
  svc_.state->clearRequests();
  ASSERT_TRUE(second->GetStats());  // the live pair, still unsaved; the file's is expired
  EXPECT_EQ(svc_.count("", "POST", "/api/agent/refresh"), 0);
  EXPECT_NE(config::Load()->Token, second->Token());
  ASSERT_TRUE(std::filesystem::remove(blocker));
  ASSERT_TRUE(second->GetStats());
  EXPECT_EQ(config::Load()->Token, second->Token());
  EXPECT_EQ(config::Load()->RefreshToken, second->RefreshToken());

  // The file moved on since the pair was refreshed: nothing is taken over.
  ASSERT_TRUE(mkdirAll(blocker, 0700));
  svc_.state->expireAccessTokens(svc_.userId);
  EXPECT_FALSE(second->GetStats());
  ASSERT_TRUE(std::filesystem::remove(blocker));
  config::Credentials other = *config::Load();
  other.Token = "stored-by-another";
  other.RefreshToken = "theirs";
  ASSERT_TRUE(config::Save(other));
  auto third = api::AuthedClient(other, options());
  third->TakeOverUnsaved(*second);
  EXPECT_EQ(third->Token(), "stored-by-another");
  second.reset();
  EXPECT_EQ(config::Load()->Token, "stored-by-another");  // neither client overwrote it
}

// Behind a frozen holder of the credentials lock (a command suspended with Ctrl+Z) a token
// refresh waits for the lock once, not once more for each write nested in it, and goes on.
TEST_F(AuthedClientTest, ARefreshBehindAFrozenLockHolderWaitsOnce) {
  using namespace std::chrono_literals;
  auto c = api::AuthedClient(creds_, options());
  ASSERT_FALSE(c->InitError());
  test::FrozenLockHolder frozen(config::PathIn("credentials.lock"));
  ASSERT_TRUE(frozen.holding());
  test::FakeLockClock clock(30s);
  svc_.state->expireAccessTokens(svc_.userId);
  ASSERT_TRUE(c->GetStats());
  EXPECT_EQ(clock.waited(), 30s);
  EXPECT_EQ(config::Load()->Token, c->Token());  // saved, unguarded
}

TEST_F(AuthedClientTest, ClientsOfOneLoginRefreshOnceBetweenThem) {
  // Three holders of the same login (a daemon loop, a lease, a front-end command), all with
  // an expired access token and one rotating refresh token between them: one refresh, and
  // every holder carries on with its result instead of spending the refresh token again.
  auto first = api::AuthedClient(creds_, options());
  ASSERT_FALSE(first->InitError());
  std::vector<std::shared_ptr<api::Client>> holders = {first, api::AuthedClient(*config::Load(), options()),
                                                       api::AuthedClient(*config::Load(), options())};
  svc_.state->expireAccessTokens(svc_.userId);
  svc_.state->clearRequests();
  std::vector<std::thread> threads;
  std::vector<std::string> errors(holders.size());
  for (std::size_t i = 0; i < holders.size(); ++i) {
    threads.emplace_back([&, i] {
      if (auto r = holders[i]->GetStats(); !r) errors[i] = r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(svc_.count("", "POST", "/api/agent/refresh"), 1);
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  for (const auto& h : holders) {
    EXPECT_EQ(h->Token(), saved->Token);
    EXPECT_EQ(h->RefreshToken(), saved->RefreshToken);
  }
  EXPECT_EQ(saved->WorkspaceID, "personal");  // the rest of the file is kept
  EXPECT_EQ(saved->Email, creds_.Email);
}

}  // namespace
}  // namespace vdft
