// `vdft private` as a user runs it, in DevMode against the simulator: the first command sets
// up the stand-in service from the bundle embedded in vdft, then sign-in (started by connect
// itself), register, connect,
// status, services, pending approval and uninstall. The service runs as a detached process
// (VDFT_PRIVATE_SERVICE_MANAGER=process) in a temporary directory.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "support/front_env.hpp"

namespace vdft::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kScenario = R"({
  "accounts": [{
    "email": "ann@example.test", "username": "ann", "password": "pw-ann",
    "workspaces": [{"key": "personal", "type": "personal", "name": "Personal", "role": "owner"}],
    "tunnels": []
  }]
})";

class PrivateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lifecycle operations re-run vdft through pkexec or sudo unless they already run as root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the lifecycle steps would ask for elevation";
    sim = std::make_unique<SimProcess>(kScenario);
    ASSERT_TRUE(sim->ok());
    dir = joinPath(root.path(), "private");
    env = {{"VDFT_PRIVATE_DIR", dir},
           {"VDFT_PRIVATE_ENDPOINT", joinPath(root.path(), "private.sock")},
           {"VDFT_PRIVATE_SERVICE_MANAGER", "process"}};
  }
  void TearDown() override {
    // Whatever happened, no stand-in or daemon outlives the test.
    if (dir.empty()) return;
    if (auto pid = readFile(joinPath(dir, "service.pid"))) {
      pid_t p = static_cast<pid_t>(std::stol(*pid));
      if (p > 0) ::kill(p, SIGTERM);
    }
    if (sim) runVdft({"daemon", "stop"}, home.path(), sim->api());
  }
  RunResult run(const std::vector<std::string>& args) {
    return runVdft(args, home.path(), sim->api(), "", 60s, env);
  }
  // Runs `vdft <args>` while approving the device sign-in it starts.
  RunResult runApprovingSignIn(const std::vector<std::string>& args) {
    std::string userId = sim->ready()["accounts"][0]["user_id"].get<std::string>();
    VdftProcess p(args, home.path(), sim->api(), env);
    std::string code = sim->waitForUserCode(10s);
    EXPECT_FALSE(code.empty());
    sim->admin("POST", "/device-codes/approve", {{"user_code", code}, {"user_id", userId}});
    return p.wait(30s);
  }

  TempDir home, root;
  std::unique_ptr<SimProcess> sim;
  std::string dir;
  std::map<std::string, std::string> env;
};

TEST_F(PrivateCommand, SetupConnectStatusServicesPendingAndUninstall) {
  RunResult r = run({"private", "status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Setting up Private Networks (one-time administrator approval may appear)…"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Private Networks service is running.\nNo private networks are connected.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(joinPath(dir, "vdft-private-service.exe")));
  EXPECT_TRUE(fs::exists(joinPath(dir, "service.json")));

  // The second command finds a current service and goes straight to the request.
  r = run({"private", "services"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No shared services are available from this device. Share a service in the dashboard and grant "
                   "this device access.\n");

  // Signed out: connect signs this device in first, then registers and connects.
  r = runApprovingSignIn({"private", "connect", "net-1", "--workspace", "personal", "--name", "test-pc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Sign in is required once to authorize this device.\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("Private Network connected. It will remain online in the background.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(joinPath(home.path(), ".veldrift/credentials.json"))) << "the sign-in is kept";
  r = run({"private", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Private Networks service is running.\n- net-1: connected\n");

  ASSERT_TRUE(writeFile(joinPath(dir, "standin-pending-approval"), "", 0600).has_value());
  r = run({"private", "connect", "net-2", "--workspace", "personal"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Private Network setup complete. This device will connect automatically after approval.\n");
  ASSERT_TRUE(removeFile(joinPath(dir, "standin-pending-approval")).has_value());

  r = run({"private", "disconnect", "net-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "network UUID and --workspace are required\n");

  r = run({"private", "uninstall", "--purge"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Private Networks service: uninstall completed.\n");
  EXPECT_FALSE(fs::exists(joinPath(dir, "vdft-private-service.exe")));
  EXPECT_FALSE(fs::exists(joinPath(dir, "identity.json")));
  EXPECT_FALSE(fs::exists(joinPath(dir, "network-net-1.json"))) << "the journal was reverted";
  EXPECT_EQ(run({"private", "uninstall"}).err, "private service is not installed\n");
}

}  // namespace
}  // namespace vdft::test
