// `vdft private` as a user runs it, in DevMode against the simulator: the first command sets
// up the stand-in service from the bundle embedded in vdft, then sign-in (started by connect
// itself), register, connect,
// status, services, pending approval and uninstall. The service runs as a detached process
// (VDFT_PRIVATE_SERVICE_MANAGER=process) in a temporary directory.
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "private/availability.hpp"
#include "support/front_env.hpp"

namespace vdft::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string_view kNotice = privnet::kDevelopmentNotice;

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
  RunResult r = run({"private", "status", "--allow-development-build"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find(kNotice), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kNotice), r.err.rfind(kNotice)) << "named once per command";
  EXPECT_NE(r.out.find("Setting up Private Networks (one-time administrator approval may appear)…"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Private Networks service is running.\nNo private networks are connected.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(joinPath(dir, "vdft-private-service.exe")));
  EXPECT_TRUE(fs::exists(joinPath(dir, "service.json")));

  // The second command finds a current service and goes straight to the request.
  r = run({"private", "services", "--allow-development-build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No shared services are available from this device. Share a service in the dashboard and grant "
                   "this device access.\n");

  // Signed out: connect signs this device in first, then registers and connects.
  r = runApprovingSignIn(
      {"private", "connect", "net-1", "--workspace", "personal", "--name", "test-pc", "--allow-development-build"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Sign in is required once to authorize this device.\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("Private Network connected. It will remain online in the background.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(joinPath(home.path(), ".veldrift/credentials.json"))) << "the sign-in is kept";
  r = run({"private", "status", "--allow-development-build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Private Networks service is running.\n- net-1: connected\n");
  EXPECT_NE(r.err.find(kNotice), std::string::npos) << r.err;

  // The stand-in claims no interface and no connection test it did not make.
  r = run({"private", "interfaces", "--allow-development-build"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("standin0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"development_notice\""), std::string::npos) << r.out;
  r = run({"private", "test", "net-1", "--peer", "peer-1", "--allow-development-build"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("runs no connection test"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("\"success\": true"), std::string::npos) << r.out;

  ASSERT_TRUE(writeFile(joinPath(dir, "standin-pending-approval"), "", 0600).has_value());
  r = run({"private", "connect", "net-2", "--workspace", "personal", "--allow-development-build"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Private Network setup complete. This device will connect automatically after approval.\n");
  ASSERT_TRUE(removeFile(joinPath(dir, "standin-pending-approval")).has_value());

  r = run({"private", "disconnect", "net-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "network UUID and --workspace are required\n");

  r = run({"private", "uninstall", "--purge", "--allow-development-build"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Private Networks service: uninstall completed.\n");
  EXPECT_FALSE(fs::exists(joinPath(dir, "vdft-private-service.exe")));
  EXPECT_FALSE(fs::exists(joinPath(dir, "identity.json")));
  EXPECT_FALSE(fs::exists(joinPath(dir, "network-net-1.json"))) << "the journal was reverted";
  EXPECT_EQ(run({"private", "uninstall", "--allow-development-build"}).err, "private service is not installed\n");
}

// Without the explicit flag this development build offers no Private Networks: every
// subcommand that needs the service stops with one message, signed in or not, before any
// sign-in, installation, registration or call.
TEST(PrivateCommandUnavailable, EverySubcommandRefusesAndTouchesNothing) {
  SimProcess sim(kScenario);
  ASSERT_TRUE(sim.ok());
  TempDir home, root;
  const std::string dir = joinPath(root.path(), "private");
  const std::string endpoint = joinPath(root.path(), "private.sock");
  std::map<std::string, std::string> env = {{"VDFT_PRIVATE_DIR", dir},
                                            {"VDFT_PRIVATE_ENDPOINT", endpoint},
                                            {"VDFT_PRIVATE_SERVICE_MANAGER", "process"}};
  // A listener on the service's endpoint that nobody may connect to.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, endpoint.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const std::string unit = "/etc/systemd/system/veldrift-private.service";
  const bool unitBefore = fs::exists(unit);

  const std::string why = privnet::privateAvailability(privnet::BundleKind::development, false).why;
  const std::vector<std::vector<std::string>> commands = {
      {"connect", "net-1", "--workspace", "personal"}, {"disconnect", "net-1", "--workspace", "personal"},
      {"status"}, {"services"}, {"authorize", "--workspace", "personal"}, {"forget", "--workspace", "personal"},
      {"test", "net-1", "--peer", "peer-1"}, {"interfaces"}, {"diagnostics"}, {"install"}, {"update"},
      {"repair"}, {"uninstall", "--purge"}, {"bootstrap"}};
  // Signing in starts the background daemon; it must not outlive the test.
  struct StopDaemon {
    const std::string& home;
    const std::string& api;
    ~StopDaemon() {
      auto info = readFile(joinPath(home, ".veldrift/daemon.json"));
      runVdft({"daemon", "stop"}, home, api);
      if (!info) return;
      auto pid = static_cast<pid_t>(Json::parse(*info, nullptr, false).value("pid", 0));
      for (int i = 0; pid > 0 && i < 1000 && ::kill(pid, 0) == 0; ++i) ::usleep(10'000);
    }
  } stopDaemon{home.path(), sim.api()};
  for (bool signedIn : {false, true}) {
    if (signedIn) {
      RunResult login = runVdft({"login", "--legacy"}, home.path(), sim.api(), "ann@example.test\npw-ann\n");
      ASSERT_EQ(login.status, 0) << login.out << login.err;
    }
    for (const auto& sub : commands) {
      std::vector<std::string> args = {"private"};
      args.insert(args.end(), sub.begin(), sub.end());
      RunResult r = runVdft(args, home.path(), sim.api(), "", 30s, env);
      EXPECT_EQ(r.status, 1) << sub[0];
      EXPECT_EQ(r.err, why + "\n") << sub[0] << (signedIn ? " signed in" : " signed out");
      EXPECT_EQ(r.out.find("Sign in"), std::string::npos) << sub[0] << ": " << r.out;
      EXPECT_FALSE(fs::exists(dir)) << sub[0] << ": nothing is installed";
      if (!unitBefore) EXPECT_FALSE(fs::exists(unit)) << sub[0];
      int c = ::accept(listener, nullptr, nullptr);
      EXPECT_LT(c, 0) << sub[0] << ": the service endpoint was called";
      if (c >= 0) ::close(c);
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace vdft::test
