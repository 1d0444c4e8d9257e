// The stand-in private service driven through the real installation, service control and
// call paths: install from a development bundle, talk to it over its socket, update, fail a
// start, uninstall. The service runs as a detached process (the DevMode process manager).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "config/endpoints.hpp"
#include "private/identity_store.hpp"
#include "private/install.hpp"
#include "private/platform.hpp"
#include "private/protocol.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string standinPath() {
  const char* bin = std::getenv("VDFT_BIN");
  return joinPath(dirName(bin != nullptr ? bin : "./vdft"), "vdft-private-standin");
}

class PrivateServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(standinPath())) << standinPath();
    config::SetDevMode(true);
    setenv("VDFT_PRIVATE_SERVICE_MANAGER", "process", 1);
    dir = joinPath(root.path(), "private");
    endpoint = joinPath(root.path(), "svc.sock");
    ServiceTiming timing;
    timing.startLimit = 10s;
    timing.stopLimit = 10s;
    timing.poll = 20ms;
    manager = platformServiceManager(dir, endpoint, timing);
    env = platformInstallEnv(*manager);
    env.dir = dir;
    env.endpoint = endpoint;
    env.verify = [](const std::string& b, bool allowDev) { return verifiedBundleWithKey(b, allowDev, ""); };
    bundle = joinPath(root.path(), "bundle");
    ASSERT_TRUE(mkdirAll(bundle, 0700).has_value());
    auto exe = readFile(standinPath());
    ASSERT_TRUE(exe.has_value());
    ASSERT_TRUE(writeFile(joinPath(bundle, kServiceExe), *exe, 0700).has_value());
    ASSERT_TRUE(writeFile(joinPath(bundle, kWintunDll), "placeholder", 0600).has_value());
  }
  void TearDown() override {
    if (manager) (void)manager->stop();
    unsetenv("VDFT_PRIVATE_SERVICE_MANAGER");
  }
  Result<Response> call(Request r) { return Call(Clock::now() + 5s, endpoint, std::move(r)); }

  test::TempDir root;
  std::string dir, endpoint, bundle;
  std::unique_ptr<ServiceManager> manager;
  InstallEnv env;
};

TEST_F(PrivateServiceE2E, InstallConnectUpdateAndUninstall) {
  auto installed = Install(env, bundle, std::to_string(getuid()), "http://127.0.0.1:1", "", true);
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  auto status = call(Request{.operation = "status"});
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->schema, 1);
  EXPECT_FALSE(status->serviceVersion.empty());
  EXPECT_TRUE(status->states.empty());

  auto unregistered = call(Request{.operation = "connect", .workspace = "personal", .network = "net-1"});
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_TRUE(unregistered.error().is("not_registered")) << unregistered.error().message();

  ASSERT_TRUE(call(Request{.operation = "register", .workspace = "personal", .userToken = "tok", .name = "pc"}));
  auto connected = call(Request{.operation = "connect", .workspace = "personal", .network = "net-1"});
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  ASSERT_EQ(connected->states.size(), 1u);
  EXPECT_EQ(connected->states[0].networkId, "net-1");
  EXPECT_TRUE(fs::exists(joinPath(dir, "network-net-1.json")));
  auto identity = loadIdentity(dir);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->devices.at("personal").networks.count("net-1"), 1u);

  // A development update replaces the files and brings the service back.
  auto updated = Update(env, bundle, true);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  ASSERT_TRUE(call(Request{.operation = "status"}).has_value());

  // Uninstall reverts the journal through the real executor and keeps the identity unless purged.
  ASSERT_TRUE(writeFile(joinPath(dir, "forwarding.json"), "{}", 0600).has_value());
  auto removed = Uninstall(env, false);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(fs::exists(joinPath(dir, "network-net-1.json")));
  EXPECT_FALSE(fs::exists(joinPath(dir, kServiceExe)));
  EXPECT_TRUE(fs::exists(joinPath(dir, "identity.json")));
  EXPECT_TRUE(fs::exists(joinPath(dir, "forwarding.json")));
  EXPECT_FALSE(call(Request{.operation = "status"}).has_value()) << "the service is gone";
}

TEST_F(PrivateServiceE2E, FailedStartQuotesTheStartupLogAndRollsBack) {
  ASSERT_TRUE(Install(env, bundle, std::to_string(getuid()), "http://127.0.0.1:1", "", true).has_value());
  ASSERT_TRUE(writeFile(joinPath(dir, "standin-fail-startup"), "tun device   busy\n", 0600).has_value());
  auto s = Update(env, bundle, true);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("private service could not start: "), std::string::npos) << s.error().message();
  EXPECT_NE(s.error().message().find("; tun device busy"), std::string::npos) << s.error().message();
  ASSERT_TRUE(removeFile(joinPath(dir, "standin-fail-startup")).has_value());
  ASSERT_TRUE(manager->start().has_value());
  ASSERT_TRUE(call(Request{.operation = "status"}).has_value());
}

// A process id beyond pid_t's range names no process. Cut to 32 bits, 2^32 + n used to be n:
// here this test's own process, taken for the running service (and the target of a stop).
TEST_F(PrivateServiceE2E, APidFileBeyondTheRangeNamesNoProcess) {
  ASSERT_TRUE(mkdirAll(dir, 0700).has_value());
  ASSERT_TRUE(writeFile(joinPath(dir, "service.pid"), std::to_string(4294967296LL + getpid()) + "\n", 0600));
  // Nothing runs, so start launches the executable, which is not there.
  auto s = manager->start();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("start " + joinPath(dir, kServiceExe)), std::string::npos) << s.error().message();
}

TEST_F(PrivateServiceE2E, PendingApprovalAndAccessChecks) {
  ASSERT_TRUE(Install(env, bundle, "4000000", "http://127.0.0.1:1", "", true).has_value());
  ASSERT_TRUE(writeFile(joinPath(dir, "standin-pending-approval"), "", 0600).has_value());
  auto pending = call(Request{.operation = "register", .workspace = "personal", .userToken = "tok"});
  ASSERT_FALSE(pending.has_value());
  if (getuid() != 0) {
    EXPECT_TRUE(pending.error().is("access_denied")) << "only the controller or root may call";
  } else {
    EXPECT_TRUE(pending.error().is("approval_required")) << pending.error().message();
    const ResponseError* re = pending.error().find<ResponseError>();
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->text(), "approval_required: device is waiting for approval");
  }
}

}  // namespace
}  // namespace vdft::privnet
