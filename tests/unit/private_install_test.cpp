#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "private/identity_store.hpp"
#include "private/install.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
namespace fs = std::filesystem;

// A service manager that records what happens and which executable would run at each start.
class FakeServiceManager : public ServiceManager {
 public:
  explicit FakeServiceManager(std::string dir) : dir_(std::move(dir)) {}
  Status start() override {
    auto exe = readFile(joinPath(dir_, kServiceExe));
    events.push_back("start:" + (exe ? *exe : std::string("<none>")));
    if (!startFailures.empty()) {
      bool failNow = startFailures.front();
      startFailures.erase(startFailures.begin());
      if (failNow) return fail("private service exited during startup (Windows exit 1, service exit 0)");
    }
    return {};
  }
  Status stop() override {
    events.push_back("stop");
    if (stopFails) return fail("access denied");
    return {};
  }
  Status remove() override {
    events.push_back("remove");
    if (removeFails) return fail("sc.exe: exit status 1060: service does not exist");
    return {};
  }
  std::vector<std::string> events;
  std::vector<bool> startFailures;  // consumed per start
  bool stopFails = false;
  bool removeFails = false;

 private:
  std::string dir_;
};

class PrivateInstall : public ::testing::Test {
 protected:
  PrivateInstall() : service(installDir()) {
    env.dir = installDir();
    env.endpoint = "/run/test-private.sock";
    env.service = &service;
    env.restrictDir = [this](const std::string& d) -> Status {
      restricted.push_back(d);
      return {};
    };
    env.verifyDriver = [this](const std::string& p) -> Status {
      verifiedDrivers.push_back(baseName(p) + "=" + *readFile(p));
      return {};
    };
    // Verification itself is covered elsewhere: here the bundle directory's files are the set.
    env.verify = [](const std::string& b, bool) -> Result<VerifiedFiles> {
      VerifiedFiles f;
      for (const char* n : {kServiceExe, kWintunDll, kManifestFile}) {
        if (auto bytes = readFile(joinPath(b, n))) f[n] = *bytes;
      }
      return f;
    };
    env.executor = [this](const std::string& p, const std::vector<std::string>& a, const std::string&) -> Status {
      undone.push_back(a.empty() ? p : a[0]);
      return {};
    };
  }
  std::string installDir() const { return joinPath(root.path(), "var/lib/private"); }
  std::string inDir(const std::string& n) const { return joinPath(installDir(), n); }
  std::string get(const std::string& n) const {
    auto r = readFile(inDir(n));
    return r ? *r : "<missing>";
  }
  // A release in its own bundle directory.
  std::string release(const std::string& tag, std::uint64_t sequence, bool withManifest = true) {
    std::string b = joinPath(root.path(), "bundle-" + tag);
    EXPECT_TRUE(mkdirAll(b, 0700).has_value());
    EXPECT_TRUE(writeFile(joinPath(b, kServiceExe), "exe-" + tag, 0700).has_value());
    EXPECT_TRUE(writeFile(joinPath(b, kWintunDll), "dll-" + tag, 0600).has_value());
    if (withManifest) {
      EXPECT_TRUE(writeFile(joinPath(b, kManifestFile), fmt::format(R"({{"sequence":{}}})", sequence), 0600).has_value());
    }
    return b;
  }
  Status install(const std::string& bundle) {
    return Install(env, bundle, "1000", "https://api.example.test", "", false);
  }
  void writeJournal(const std::string& name, const std::vector<std::pair<std::string, std::string>>& changes) {
    Journal j{inDir(name), {}};
    for (auto& [tag, guard] : changes) {
      Change c;
      c.undoProgram = "ip";
      c.undoArgs = {tag};
      c.guardCidr = guard;
      c.done = true;
      j.changes.push_back(c);
    }
    ASSERT_TRUE(save(j).has_value());
  }

  test::TempDir root;
  FakeServiceManager service;
  InstallEnv env;
  std::vector<std::string> restricted, verifiedDrivers, undone;
};

TEST_F(PrivateInstall, InstallWritesTheSetAndConfigurationThenStarts) {
  ASSERT_TRUE(Install(env, release("a", 1), "1000", "https://api.example.test", "https://api2.example.test", false)
                  .has_value());
  EXPECT_EQ(get(kServiceExe), "exe-a");
  EXPECT_EQ(get(kWintunDll), "dll-a");
  EXPECT_EQ(get(kManifestFile), R"({"sequence":1})");
  EXPECT_EQ(fs::status(inDir(kServiceExe)).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(installDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto cfg = decodeServiceConfig(get(kServiceConfigFile));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->dir, installDir());
  EXPECT_EQ(cfg->endpoint, "/run/test-private.sock");
  EXPECT_EQ(cfg->controller, "1000");
  EXPECT_EQ(cfg->secondaryApiUrl, "https://api2.example.test");
  EXPECT_EQ(restricted.size(), 2u);
  EXPECT_EQ(verifiedDrivers, std::vector<std::string>{"wintun.dll=dll-a"});
  EXPECT_EQ(service.events, std::vector<std::string>{"start:exe-a"});
  EXPECT_EQ(encodeServiceConfig({"/d", "/e", "1", "u", ""}).find("secondary_api_url"), std::string::npos);

  auto again = install(release("b", 2));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "service already installed; use the verified update workflow");
}

TEST_F(PrivateInstall, UpdateReplacesFilesOnlyWithANewerRelease) {
  auto missing = Update(env, release("a", 1), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "install the private service before updating");

  ASSERT_TRUE(install(release("a", 5)).has_value());
  service.events.clear();
  auto same = Update(env, release("same", 5), false);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().message(), "release_rollback_rejected: update sequence must be newer than the installed release");
  EXPECT_EQ(get(kServiceExe), "exe-a");
  EXPECT_TRUE(service.events.empty());

  ASSERT_TRUE(Update(env, release("b", 6), false).has_value());
  EXPECT_EQ(get(kServiceExe), "exe-b");
  EXPECT_EQ(get(kWintunDll), "dll-b");
  EXPECT_EQ(get(kWintunUpdateDll), "<missing>");
  EXPECT_EQ(verifiedDrivers.back(), "wintun-update.dll=dll-b");
  EXPECT_EQ(service.events, (std::vector<std::string>{"stop", "start:exe-b"}));

  ASSERT_TRUE(Update(env, release("old", 2), true).has_value()) << "development updates skip the sequence";
  EXPECT_EQ(get(kServiceExe), "exe-old");
  for (const char* leftover : {"vdft-private-service.exe.new", "vdft-private-service.exe.old"}) {
    EXPECT_EQ(get(leftover), "<missing>");
  }
}

TEST_F(PrivateInstall, FailedStartRestoresThePreviousReleaseAndRemovesAddedFiles) {
  ASSERT_TRUE(install(release("a", 0, false)).has_value());
  ASSERT_EQ(get(kManifestFile), "<missing>");
  service.events.clear();
  service.startFailures = {true};
  auto s = Update(env, release("b", 9), false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "private service exited during startup (Windows exit 1, service exit 0)");
  EXPECT_EQ(service.events, (std::vector<std::string>{"stop", "start:exe-b", "stop", "start:exe-a"}));
  EXPECT_EQ(get(kServiceExe), "exe-a");
  EXPECT_EQ(get(kWintunDll), "dll-a");
  EXPECT_EQ(get(kManifestFile), "<missing>") << "the file the new release added is gone again";
  EXPECT_EQ(get(kWintunUpdateDll), "<missing>");
}

TEST_F(PrivateInstall, RollbackFailuresAreJoinedToTheCause) {
  ASSERT_TRUE(install(release("a", 1)).has_value());
  VerifiedFiles files = {{kServiceExe, "exe-b"}};
  // The old release does not start either: both failures are reported.
  service.startFailures = {true, true};
  auto both = updateServiceFiles(installDir(), files, [&] { return service.stop(); }, [&] { return service.start(); });
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "private service exited during startup (Windows exit 1, service exit 0)\n"
            "private service exited during startup (Windows exit 1, service exit 0)");
  EXPECT_EQ(get(kServiceExe), "exe-a");

  // The service cannot be stopped before rollback: the new files stay, the service is not started.
  int starts = 0;
  int stops = 0;
  auto stopOnce = [&]() -> Status { return ++stops == 1 ? Status{} : fail("access denied"); };
  auto failStart = [&]() -> Status {
    ++starts;
    return fail("start failed");
  };
  auto stuck = updateServiceFiles(installDir(), files, stopOnce, failStart);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "start failed\nstop failed update before rollback: access denied");
  EXPECT_EQ(starts, 1);

  // Nothing is touched when the first stop fails.
  auto noStop = updateServiceFiles(installDir(), {{kServiceExe, "exe-c"}}, [] { return Status(fail("busy")); },
                                   failStart);
  ASSERT_FALSE(noStop.has_value());
  EXPECT_EQ(noStop.error().message(), "busy");
  EXPECT_EQ(get(kServiceExe), "exe-b");
}

TEST_F(PrivateInstall, BootstrapInstallsThenUpdatesAndRepairsTheSameRelease) {
  ASSERT_TRUE(Bootstrap(env, release("a", 3), "1000", "https://api.example.test", "", false).has_value());
  EXPECT_EQ(service.events, std::vector<std::string>{"start:exe-a"});
  writeJournal("network-1.json", {{"route-a", ""}, {"guard", "10.0.0.0/8"}, {"route-b", ""}});
  ASSERT_TRUE(writeFile(inDir("identity.json"), canonicalIdentity({}) + "\n", 0600).has_value());
  service.events.clear();
  ASSERT_TRUE(Bootstrap(env, release("same", 3), "1000", "https://api.example.test", "", false).has_value());
  EXPECT_EQ(service.events, (std::vector<std::string>{"stop", "start:exe-a"})) << "repair, not update";
  EXPECT_EQ(undone, (std::vector<std::string>{"route-b", "route-a"})) << "guards are kept by repair";
  auto kept = LoadJournal(inDir("network-1.json"));
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->changes.size(), 1u);
  EXPECT_EQ(kept->changes[0].guardCidr, "10.0.0.0/8");
  EXPECT_EQ(get("identity.json"), canonicalIdentity({})) << "repair normalizes the identity";

  service.events.clear();
  ASSERT_TRUE(Bootstrap(env, release("b", 4), "1000", "https://api.example.test", "", false).has_value());
  EXPECT_EQ(service.events, (std::vector<std::string>{"stop", "start:exe-b"}));
}

TEST_F(PrivateInstall, RepairAndRecoveryRefuseAForeignConfiguration) {
  EXPECT_TRUE(RecoverInstalledIdentity(env).has_value()) << "nothing installed, nothing to recover";
  EXPECT_FALSE(Repair(env).has_value()) << "repair needs an installation";
  ASSERT_TRUE(install(release("a", 1)).has_value());
  ServiceConfig other{"/elsewhere", env.endpoint, "1000", "u", ""};
  ASSERT_TRUE(writeFile(inDir(kServiceConfigFile), encodeServiceConfig(other), 0600).has_value());
  for (auto s : {Repair(env), RecoverInstalledIdentity(env)}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "protected service configuration does not match this installation");
  }
}

TEST_F(PrivateInstall, UninstallRevertsEverythingAndKeepsLogs) {
  auto none = Uninstall(env, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "private service is not installed");

  ASSERT_TRUE(install(release("a", 1)).has_value());
  writeJournal("network-2.json", {{"second", ""}});
  writeJournal("network-1.json", {{"first", ""}, {"guard", "10.0.0.0/8"}});
  for (const char* n : {"startup-error.log", "forwarding.json", "identity.json", "identity.json.bak"}) {
    ASSERT_TRUE(writeFile(inDir(n), "x", 0600).has_value());
  }
  service.removeFails = true;
  auto notRegistered = Uninstall(env, true);
  ASSERT_FALSE(notRegistered.has_value());
  EXPECT_EQ(get(kServiceExe), "exe-a") << "files stay when the registration cannot be removed";
  EXPECT_EQ(undone, (std::vector<std::string>{"guard", "first", "second"}));

  service.removeFails = false;
  ASSERT_TRUE(Uninstall(env, false).has_value());
  for (const char* gone : {kServiceExe, kWintunDll, kServiceConfigFile, kManifestFile, "network-1.json"}) {
    EXPECT_EQ(get(gone), "<missing>") << gone;
  }
  for (const char* kept : {"startup-error.log", "forwarding.json", "identity.json"}) EXPECT_EQ(get(kept), "x") << kept;

  ASSERT_TRUE(install(release("b", 1)).has_value());
  ASSERT_TRUE(Uninstall(env, true).has_value());
  EXPECT_EQ(get("identity.json"), "<missing>");
  EXPECT_EQ(get("identity.json.bak"), "<missing>");
  EXPECT_EQ(get("startup-error.log"), "x");
  EXPECT_EQ(get("forwarding.json"), "x");
}

TEST_F(PrivateInstall, ReplaceFileLeavesNoSiblings) {
  std::string p = joinPath(root.path(), "fresh.bin");
  ASSERT_TRUE(writeFile(p + ".old", "stale", 0600).has_value());
  ASSERT_TRUE(replaceFile(p, "one").has_value());
  EXPECT_EQ(*readFile(p), "one");
  ASSERT_TRUE(replaceFile(p, "two").has_value());
  EXPECT_EQ(*readFile(p), "two");
  EXPECT_FALSE(fs::exists(p + ".new"));
  EXPECT_FALSE(fs::exists(p + ".old"));
  EXPECT_FALSE(replaceFile(joinPath(root.path(), "no/such/dir/file"), "x").has_value());
}

}  // namespace
}  // namespace vdft::privnet
