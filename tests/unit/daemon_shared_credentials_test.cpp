// The daemon and the front end are separate processes signed in with one credentials file.
// The service rotates refresh tokens, so a front-end refresh spends the refresh token the
// daemon holds: the daemon's heartbeat, lease renewals and remote-command polling must go on
// with the tokens the front end stored, never fail as unauthorized or refresh again.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/authed_client.hpp"
#include "api/client.hpp"
#include "base/file.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "config/endpoints.hpp"
#include "daemon/heartbeat.hpp"
#include "daemon/manager.hpp"
#include "daemon/remote.hpp"
#include "support/daemon_fakes.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;
using vdft::testing::eventually;

class SharedCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetDevMode(true);
    world.signIn();
    world.sim.state->updateSettings([](sim::Settings& s) {
      s.rotateRefreshTokens = true;
      s.leaseTtl = 30s;  // every renewal pass finds the lease due
    });
  }
  void TearDown() override { config::SetDevMode(false); }

  ManagerOptions options() {
    auto o = world.options();
    // The daemon's own clients, as `vdft daemon` builds them from credentials.json.
    o.makeClient = [this](const config::Credentials& c) { return api::AuthedClient(c, world.sim.options()); };
    o.startHeartbeat = heartbeatStarter(HeartbeatTiming{.interval = 1h});
    return o;
  }
  // A front-end command in another process meets the expired access token and refreshes;
  // what it stores is the only live pair from now on.
  void frontEndRefreshes() {
    world.sim.state->expireAccessTokens(world.sim.userId);
    auto creds = config::Load();
    ASSERT_TRUE(creds);
    auto front = api::AuthedClient(*creds, world.sim.options());
    auto list = front->ListTunnels();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_NE(front->RefreshToken(), creds->RefreshToken);
    frontTokens = {front->Token(), front->RefreshToken()};
    world.sim.state->clearRequests();
  }
  int answered(const std::string& pathPrefix, const std::string& pathSuffix = "") const {
    int n = 0;
    for (const auto& r : world.sim.state->requests()) {
      if (r.path.starts_with(pathPrefix) && r.path.ends_with(pathSuffix) && r.status == 200) ++n;
    }
    return n;
  }
  // The daemon took the front end's tokens: it did not refresh, and the file is as stored.
  void expectNoDaemonRefresh() {
    EXPECT_EQ(world.sim.count("", "POST", "/api/agent/refresh"), 0);
    auto file = config::Load();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Token, frontTokens.token);
    EXPECT_EQ(file->RefreshToken, frontTokens.refreshToken);
    EXPECT_EQ(file->WorkspaceID, "personal");
  }

  test::DaemonWorld world;
  test::ScopedEnv base{"VDFT_API_BASE", world.sim.primaryUrl()};
  test::ScopedEnv secondary{"VDFT_API_BASE_SECONDARY", std::nullopt};
  api::StoredTokens frontTokens;
};

TEST_F(SharedCredentialsTest, EveryLoopCarriesOnAfterAFrontEndRefresh) {
  std::string id = world.addTunnel("Leased", 25570, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  auto consent = world.sim.client()->SetRemoteConsent(true);
  ASSERT_TRUE(consent) << consent.error().message();
  Manager m("1.2.3", options());
  auto started = m.start({id.substr(0, 8)}, false, "");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(started->started.size(), 1u);
  ASSERT_TRUE(eventually([&] { return answered("/api/agent/heartbeat") >= 1; }, 10s));

  // Heartbeat.
  frontEndRefreshes();
  m.triggerHeartbeat();
  ASSERT_TRUE(eventually([&] { return answered("/api/agent/heartbeat") >= 1; }, 10s));
  EXPECT_EQ(m.status().heartbeatError, "");
  expectNoDaemonRefresh();

  // Lease renewal.
  frontEndRefreshes();
  m.renewRuntimeLeases();
  EXPECT_EQ(answered("/api/agent/runtime/leases/", "/renew"), 1);
  EXPECT_EQ(m.list().size(), 1u);
  expectNoDaemonRefresh();

  // Remote-command polling: a command queued on the service is fetched and carried out.
  frontEndRefreshes();
  std::string cmd = world.sim.state->queueRemoteCommand(world.sim.deviceId, "start", id);
  RemoteContext ctx;
  ctx.dir = world.home.configDir();
  ctx.version = "1.2.3";
  ctx.timing.backoffFirst = 5ms;
  ctx.timing.backoffMax = 20ms;
  ctx.timing.unavailableWait = 10ms;
  ctx.timing.pollWait = 10ms;
  std::jthread loop([&] { remoteLoop(m, [] {}, ctx); });
  bool done = eventually(
      [&] {
        auto c = world.sim.state->remoteCommand(cmd);
        return c && !c->acks.empty() && c->acks.back().status == "succeeded";
      },
      10s);
  m.stopUpdate().fire();
  loop.join();
  ASSERT_TRUE(done);
  EXPECT_GE(answered("/api/agent/remote/commands/poll"), 1);
  expectNoDaemonRefresh();
  EXPECT_EQ(m.list().size(), 1u);
}

TEST_F(SharedCredentialsTest, ADeviceIDAddedByTheDaemonKeepsTheRestOfTheFile) {
  auto creds = config::Load();
  ASSERT_TRUE(creds);
  creds->DeviceID = "";
  ASSERT_TRUE(config::Save(*creds));
  Manager m("1.2.3", options());
  ASSERT_TRUE(m.reloadClient());
  auto file = config::Load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->DeviceID.size(), 36u);
  EXPECT_EQ(file->Token, creds->Token);
  EXPECT_EQ(file->WorkspaceID, "personal");
  EXPECT_EQ(m.client()->DeviceID(), file->DeviceID);
  // The next reload keeps that identity (no second id, no restart of the heartbeat).
  ASSERT_TRUE(m.reloadClient());
  EXPECT_EQ(config::Load()->DeviceID, file->DeviceID);
  EXPECT_EQ(m.client()->DeviceID(), file->DeviceID);
}

// The daemon rebuilds its client at every reload (each start asks for one). A refreshed pair
// the old client could not save (the disk full, say) is the only live one while the file
// holds the spent pair: the new client goes on with it and saves it once it can, instead of
// starting from the file and finding the login gone.
TEST_F(SharedCredentialsTest, AReloadKeepsThePairTheOldClientCouldNotSave) {
  auto o = options();
  o.startHeartbeat = nullptr;  // the requests below are the only ones
  Manager m("1.2.3", o);
  ASSERT_TRUE(m.reloadClient());
  const std::string blocker = config::CredentialsPath() + ".tmp";
  ASSERT_TRUE(mkdirAll(blocker, 0700));
  world.sim.state->expireAccessTokens(world.sim.userId);
  EXPECT_FALSE(m.client()->GetStats());  // refreshed, but not saved
  const std::string live = m.client()->RefreshToken();
  ASSERT_NE(config::Load()->RefreshToken, live);

  auto old = m.client();
  ASSERT_TRUE(m.reloadClient());
  ASSERT_NE(m.client(), old);
  old.reset();
  EXPECT_EQ(m.client()->RefreshToken(), live);
  auto stats = m.client()->GetStats();
  ASSERT_TRUE(stats) << stats.error().message();

  ASSERT_TRUE(std::filesystem::remove(blocker));
  ASSERT_TRUE(m.client()->GetStats());
  auto file = config::Load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Token, m.client()->Token());
  EXPECT_EQ(file->RefreshToken, m.client()->RefreshToken());
}

}  // namespace
}  // namespace vdft::daemon
