// One sign-in shared by the built front end and the background daemon it started, against
// vdft-sim rotating refresh tokens: a command that refreshes the expired access token spends
// the refresh token the daemon holds, and the daemon's next heartbeat still goes through.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "support/front_env.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

const char* kScenario = R"({
  "settings": {"rotate_refresh_tokens": true},
  "plans": [{"id": "plan_pro", "name": "PRO", "tunnel_limit": 25, "single_active_device": false}],
  "accounts": [{
    "email": "demo@veldrift.test", "username": "demo", "password": "demo-password", "plan": "plan_pro",
    "demo": true,
    "tunnels": [
      {"name": "Game", "protocol": "tcp", "local_port": 25565, "remote_port": 28191, "control_mode": "lease_v1"},
      {"name": "Chat", "protocol": "tcp", "local_port": 25566, "remote_port": 28192}
    ]
  }]
})";

class FrontDaemonCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<SimProcess>(kScenario);
    ASSERT_TRUE(sim->ok());
    userId = sim->ready()["accounts"][0]["user_id"].get<std::string>();
    for (const auto& id : sim->ready()["accounts"][0]["tunnels"]) ids.push_back(id.get<std::string>());
    ASSERT_EQ(ids.size(), 2u);
    RunResult r = run({"login", "--legacy"}, "demo@veldrift.test\ndemo-password\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override {
    run({"daemon", "stop"});  // returns once the daemon's process has ended
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runVdft(args, home.path(), sim->api(), input, 40s);
  }
  // Requests the service answered with `status`, by path prefix.
  int answered(const std::string& pathPrefix, int status) const {
    Json all = sim->admin("GET", "/requests");
    int n = 0;
    for (const auto& r : all["requests"]) {
      if (r["path"].get<std::string>().starts_with(pathPrefix) && r["status"].get<int>() == status) ++n;
    }
    return n;
  }
  bool waitAnswered(const std::string& pathPrefix, int status, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (answered(pathPrefix, status) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string credentialsText() const {
    auto t = readFile(home.path() + "/.veldrift/credentials.json");
    return t ? *t : "";
  }

  TempDir home;
  std::unique_ptr<SimProcess> sim;
  std::string userId;
  std::vector<std::string> ids;
};

TEST_F(FrontDaemonCredentials, DaemonHeartbeatGoesOnAfterTheFrontEndRefreshed) {
  RunResult r = run({"connect", "Game", "--detach"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run({"connect", "Chat", "--detach"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(waitAnswered("/api/agent/heartbeat", 200, 20s));

  // The access token expires; a front-end command refreshes it and stores the new pair,
  // which spends the refresh token the daemon loaded.
  std::string before = credentialsText();
  ASSERT_FALSE(sim->admin("POST", "/tokens/expire", {{"user_id", userId}}).is_null());
  ASSERT_FALSE(sim->admin("DELETE", "/requests").is_null());
  r = run({"tunnels"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(answered("/api/agent/refresh", 200), 1);
  std::string after = credentialsText();
  ASSERT_NE(after, before);
  EXPECT_NE(after.find("\"workspace_id\": \"personal\""), std::string::npos) << after;

  // Stopping one tunnel makes the daemon beat at once, with the client it already had.
  r = run({"stop", ids[1].substr(0, 8)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(waitAnswered("/api/agent/heartbeat", 200, 20s));
  EXPECT_LE(answered("/api/agent/heartbeat", 401), 1);  // at most the expired token, then the stored one
  EXPECT_EQ(answered("/api/agent/refresh", 401), 0);    // no spent refresh token sent
  EXPECT_EQ(answered("/api/agent/refresh", 200), 1);    // the front end's refresh only
  EXPECT_EQ(credentialsText(), after);

  r = run({"daemon", "status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("consecutive failures"), std::string::npos) << r.out;
  auto log = readFile(home.path() + "/.veldrift/daemon.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("heartbeat failed"), std::string::npos) << *log;
}

}  // namespace
}  // namespace vdft::test
