// `vdft update` in process against a simulated service and download host: every outcome's
// marks and messages, the safe checksum rule, the work directory's removal on every path,
// and the daemon step (skipped with --from-daemon). Also the hourly update notice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/file.hpp"
#include "cli/command.hpp"
#include "cli/style.hpp"
#include "cli/update_command.hpp"
#include "config/endpoints.hpp"
#include "sim/api_server.hpp"
#include "sim/download_host.hpp"
#include "support/config_env.hpp"
#include "support/front_fake_daemon.hpp"
#include "support/temp_dir.hpp"
#include "update/release.hpp"

namespace vdft::test {
namespace {

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start().has_value());
    config::SetDevMode(true);
    ::setenv("VDFT_DOWNLOAD_HOST", server.baseUrl().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::unsetenv("VDFT_CONTAINER");
    current = joinPath(bin.path(), "vdft");
    ASSERT_TRUE(writeFile(current, "old executable", 0755));
    cli::setOutput(&captured);
  }
  void TearDown() override {
    cli::setOutput(nullptr);
    ::unsetenv("VDFT_DOWNLOAD_HOST");
    ::unsetenv("TMPDIR");
    ::unsetenv("VDFT_CONTAINER");
    config::SetDevMode(false);
    // Whatever happened, no work directory stays behind.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }

  void advertise(const std::string& v) {
    state->updateSettings([&](sim::Settings& s) { s.cliVersion = v; });
  }
  void publish(sim::ReleaseSpec spec) {
    if (spec.binary.empty()) spec.binary = "new executable " + spec.version;
    ASSERT_TRUE(sim::publishRelease(*state, spec).has_value());
  }
  cli::UpdateEnv env() {
    cli::UpdateEnv e;
    e.version = "1.2.3";
    e.latestVersion = [this] {
      api::ClientOptions o;
      o.statePath = "";
      return api::CheckVersion(server.baseUrl(), "", o);
    };
    e.currentExecutable = [this] { return Result<std::string>(current); };
    e.restartDaemon = [this](const std::string& target, const std::string& exe) {
      restarts.push_back(target + " from " + exe);
    };
    e.timing.downloadLimit = std::chrono::seconds(5);
    e.packageOwner = [this] { return owner; };
    // Kept in the fixture, not the process: no test sees what an earlier one installed.
    e.installed = [this](const std::string& v) { installedHere = v; };
    return e;
  }
  // A notice as the one after a command in this process.
  cli::NoticeEnv noticeEnv() {
    cli::NoticeEnv n;
    n.installedVersion = [this] { return installedHere; };
    return n;
  }
  Result<bool> update(const cli::Args& args = {}) { return cli::runUpdateWithOutcome(args, env()); }
  std::string installed() const {
    auto r = readFile(current);
    return r ? *r : "<missing>";
  }
  int downloads() const { return state->countRequests("GET", "/download/"); }

  std::shared_ptr<sim::SimState> state = std::make_shared<sim::SimState>();
  sim::ApiServer server{state};
  TempDir tmp, bin;
  std::string current;
  std::ostringstream captured;
  std::vector<std::string> restarts;
  std::optional<update::PackageOwner> owner;
  std::string installedHere;
};

TEST_F(UpdateCommand, NewerReleaseIsDownloadedVerifiedAndInstalled) {
  advertise("1.3.0");
  publish({.version = "1.3.0"});
  auto r = update();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(installed(), "new executable 1.3.0");
  EXPECT_FALSE(fileExists(current + ".old"));
  EXPECT_EQ(captured.str(),
            "Checking for updates... ✓\n"
            "\n"
            "Update available: v1.2.3 → v1.3.0\n"
            "\n"
            "Downloading vdft-1.3.0-linux-amd64.zip... ✓\n"
            "Verifying checksum... ✓\n"
            "Extracting... ✓\n"
            "Installing... ✓\n"
            "\n"
            "Updated to vdft v1.3.0\n");
  EXPECT_EQ(restarts, std::vector<std::string>{"1.3.0 from " + current});
}

// This process still runs the old version after an update (the dashboard's, say), but the
// notice after the command measures against the version it installed.
TEST_F(UpdateCommand, TheNoticeAfterAnUpdateDoesNotOfferWhatItInstalled) {
  std::ostringstream notice;
  std::int64_t now = 1'700'000'000;
  std::string latest = "1.3.0";
  cli::NoticeEnv n = noticeEnv();
  n.version = "1.2.3";
  n.packageOwner = [] { return std::optional<update::PackageOwner>(); };
  TempDir stampDir;
  n.stampPath = joinPath(stampDir.path(), "last_update_check");
  n.now = [&] { return now += 7200; };
  n.latestVersion = [&] { return Result<std::string>(latest); };
  n.err = &notice;
  n.errIsTerminal = [] { return true; };
  n.noColor = [] { return true; };

  // A check that installs nothing changes nothing.
  advertise("1.2.3");
  ASSERT_TRUE(update());
  cli::checkAndNotifyUpdateWith(n);
  EXPECT_EQ(notice.str(), "\n  Update available: 1.2.3 -> 1.3.0\n  Run 'vdft update' to update.\n\n");

  advertise("1.3.0");
  publish({.version = "1.3.0"});
  auto r = update();
  ASSERT_TRUE(r && *r);
  notice.str("");
  cli::checkAndNotifyUpdateWith(n);
  EXPECT_EQ(notice.str(), "");
  latest = "1.4.0";
  cli::checkAndNotifyUpdateWith(n);
  EXPECT_EQ(notice.str(), "\n  Update available: 1.3.0 -> 1.4.0\n  Run 'vdft update' to update.\n\n");
}

// A vdft the package manager installed says how to update it there and succeeds, without
// downloading or touching the executable; with nothing newer it behaves as usual.
TEST_F(UpdateCommand, APackagedExecutableNamesThePackageManagersCommand) {
  owner = update::PackageOwner{"apt", "sudo apt update && sudo apt install --only-upgrade vdft"};
  advertise("1.3.0");
  publish({.version = "1.3.0"});
  for (const cli::Args& args : {cli::Args{}, cli::Args{"--from-daemon"}}) {
    captured.str("");
    auto r = update(args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(captured.str(),
              "Checking for updates... ✓\n"
              "\n"
              "Update available: v1.2.3 → v1.3.0\n"
              "\n"
              "This vdft was installed by the package manager (apt), so it does not replace itself.\n"
              "Update it with:\n"
              "  sudo apt update && sudo apt install --only-upgrade vdft\n"
              "or, when it came from a downloaded package, install the new one:\n"
              "  curl -fLO " + server.baseUrl() + "/download/vdft_1.3.0_amd64.deb && sudo apt install ./vdft_1.3.0_amd64.deb\n");
  }
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(installed(), "old executable");
  EXPECT_TRUE(restarts.empty());

  // Another package manager's marker: its own command, no Debian download hint.
  owner = update::PackageOwner{"dnf", "sudo dnf upgrade vdft"};
  captured.str("");
  ASSERT_TRUE(update().has_value());
  EXPECT_NE(captured.str().find("installed by the package manager (dnf)"), std::string::npos) << captured.str();
  EXPECT_NE(captured.str().find("\n  sudo dnf upgrade vdft\n"), std::string::npos);
  EXPECT_EQ(captured.str().find(".deb"), std::string::npos);

  advertise("1.2.3");
  captured.str("");
  ASSERT_TRUE(update().has_value());
  EXPECT_EQ(captured.str(), "Checking for updates... ✓\nAlready on the latest version (v1.2.3).\n");
}

TEST_F(UpdateCommand, FromDaemonNeverTouchesTheDaemon) {
  advertise("1.3.0");
  publish({.version = "1.3.0", .entryName = "bin/vdft"});  // and the executable sits in a folder
  auto r = update({"--from-daemon"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(installed(), "new executable 1.3.0");
  advertise("1.3.0");
  ASSERT_TRUE(update({"--from-daemon"}).has_value());  // now "1.2.3" still runs: newer again
  advertise("1.2.3");
  ASSERT_TRUE(update({"--from-daemon"}).has_value());  // the same version
  EXPECT_TRUE(restarts.empty());
}

TEST_F(UpdateCommand, NoNewerReleaseDownloadsNothing) {
  struct Case {
    std::string advertised, line;
  };
  for (const Case& c : {Case{"1.2.3", "Already on the latest version (v1.2.3).\n"},
                        Case{"1.2.0", "You're already using Veldrift v1.2.3. No update is needed.\n"},
                        Case{"1.2", "You're already using Veldrift v1.2.3. No update is needed.\n"}}) {
    SCOPED_TRACE(c.advertised);
    captured.str("");
    restarts.clear();
    advertise(c.advertised);
    auto r = update();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(captured.str(), "Checking for updates... ✓\n" + c.line);
    EXPECT_EQ(restarts, std::vector<std::string>{"1.2.3 from " + current});
  }
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(installed(), "old executable");
}

TEST_F(UpdateCommand, FailuresKeepTheOldExecutable) {
  struct Case {
    std::string name;
    sim::ReleaseSpec spec;
    bool publish;
    std::string error, lastLine;
  };
  const std::string asset = "vdft-1.3.0-linux-amd64.zip";
  std::vector<Case> cases{
      {"no archive", {.version = "1.3.0"}, false, "download failed: HTTP 404", "Downloading " + asset + "... ✗\n"},
      {"checksum mismatch", {.version = "1.3.0", .checksums = sim::ChecksumList::wrong}, true,
       "checksum mismatch — download may be corrupted", "Verifying checksum... ✗\n"},
      {"no checksum list", {.version = "1.3.0", .checksums = sim::ChecksumList::missing}, true,
       "checksum verification failed: could not fetch checksums: HTTP 404", "Verifying checksum... ✗\n"},
      {"list without the asset", {.version = "1.3.0", .checksums = sim::ChecksumList::withoutEntry}, true,
       "checksum verification failed: checksum not found for " + asset, "Verifying checksum... ✗\n"},
      {"archive without the executable", {.version = "1.3.0", .includeBinary = false}, true,
       "extract failed: binary 'vdft' not found in archive", "Extracting... ✗\n"},
  };
  advertise("1.3.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured.str("");
    state->removeDownload(asset);
    state->removeDownload("checksums.txt");
    if (c.publish) publish(c.spec);
    auto r = update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    std::string out = captured.str();
    ASSERT_GE(out.size(), c.lastLine.size());
    EXPECT_EQ(out.substr(out.size() - c.lastLine.size()), c.lastLine) << out;
    EXPECT_EQ(installed(), "old executable");
  }
  EXPECT_TRUE(restarts.empty());
}

// A service that answers with something other than a version: the check fails with a
// clear message, and nothing is fetched or named after it, the daemon left alone.
TEST_F(UpdateCommand, AVersionThatIsNoVersionIsAFailedCheck) {
  for (const std::string& v : std::vector<std::string>{"9.9.9\x1b[2J\x1b]0;PWNED\x07", "9.9.9/../../../x", "9.9.9 --output=/tmp/x",
                              std::string(100, '9')}) {
    SCOPED_TRACE(v);
    captured.str("");
    advertise(v);
    auto r = update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to check version: the service sent an invalid version");
    EXPECT_EQ(captured.str(), "Checking for updates... ✗\n");
  }
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(installed(), "old executable");
  EXPECT_TRUE(restarts.empty());
}

// The notice after a command: the same check, so the same refusal; it stays silent.
TEST_F(UpdateCommand, TheNoticeIsSilentAboutAVersionThatIsNoVersion) {
  std::ostringstream err;
  cli::NoticeEnv n = noticeEnv();
  n.version = "1.2.3";
  n.stampPath = joinPath(bin.path(), "last_update_check");
  n.now = [] { return std::int64_t{1'700'000'000}; };
  n.latestVersion = env().latestVersion;
  n.packageOwner = [] { return std::optional<update::PackageOwner>(); };
  n.err = &err;
  n.errIsTerminal = [] { return true; };
  n.noColor = [] { return true; };
  advertise("9.9.9\x1b[2J");
  cli::checkAndNotifyUpdateWith(n);
  EXPECT_EQ(err.str(), "");
  // The same check with a real version does speak: the silence above is the refusal.
  ASSERT_TRUE(removeFile(n.stampPath));
  advertise("9.9.9");
  cli::checkAndNotifyUpdateWith(n);
  EXPECT_EQ(err.str(), "\n  Update available: 1.2.3 -> 9.9.9\n  Run 'vdft update' to update.\n\n");
}

TEST_F(UpdateCommand, VersionCheckLocatingAndContainerFailures) {
  cli::UpdateEnv e = env();
  e.latestVersion = [] { return Result<std::string>(std::unexpected(Error("boom"))); };
  auto r = cli::runUpdateWithOutcome({}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to check version: boom");
  EXPECT_EQ(captured.str(), "Checking for updates... ✗\n");

  e.latestVersion = [] { return Result<std::string>(""); };
  r = cli::runUpdateWithOutcome({}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not determine latest version");

  advertise("1.3.0");
  publish({.version = "1.3.0"});
  e = env();
  e.currentExecutable = [] { return Result<std::string>(std::unexpected(Error("no /proc"))); };
  captured.str("");
  r = cli::runUpdateWithOutcome({}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not locate current binary: no /proc");
  EXPECT_TRUE(captured.str().ends_with("Installing... ✗\n")) << captured.str();

  // The executable's file cannot be moved aside.
  e = env();
  e.currentExecutable = [this] { return Result<std::string>(joinPath(bin.path(), "gone/vdft")); };
  r = cli::runUpdateWithOutcome({}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("install failed: rename current binary: ", 0), 0u) << r.error().message();

  ::setenv("VDFT_CONTAINER", "yes", 1);
  captured.str("");
  r = update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "container images are immutable; update with 'docker pull ghcr.io/veldrift/vdft:latest' and recreate "
            "the container");
  EXPECT_EQ(captured.str(), "");
  EXPECT_EQ(installed(), "old executable");
}

// The notice: at most one check an hour, a new one after a corrupted stamp, never for dev.
TEST(UpdateNotice, ChecksAtMostOnceAnHour) {
  TempDir dir;
  std::ostringstream captured;
  cli::setOutput(&captured);
  cli::setColorEnabled(false);
  std::int64_t now = 1'700'000'000;
  int checks = 0;
  std::string latest = "2.0.0";
  cli::NoticeEnv env;
  env.version = "1.0.0";
  env.packageOwner = [] { return std::optional<update::PackageOwner>(); };
  env.stampPath = joinPath(dir.path(), "sub/last_update_check");
  env.now = [&] { return now; };
  env.latestVersion = [&] {
    ++checks;
    return Result<std::string>(latest);
  };
  env.err = &captured;
  bool terminal = false;
  env.errIsTerminal = [&] { return terminal; };
  env.noColor = [] { return true; };
  const std::string notice = "\n  Update available: 1.0.0 -> 2.0.0\n  Run 'vdft update' to update.\n\n";

  // Without a terminal on standard error nobody reads the notice: no check, no stamp.
  cli::checkAndNotifyUpdateWith(env);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(captured.str(), "");
  EXPECT_FALSE(readFile(env.stampPath).has_value());
  terminal = true;

  cli::checkAndNotifyUpdateWith(env);
  EXPECT_EQ(captured.str(), notice);
  EXPECT_EQ(readFile(env.stampPath).value_or(""), "1700000000");
  now += 3600;  // exactly an hour: not more than one
  cli::checkAndNotifyUpdateWith(env);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(captured.str(), notice);
  now += 1;
  cli::checkAndNotifyUpdateWith(env);
  EXPECT_EQ(checks, 2);

  struct Stamp {
    std::string text;
    int checks;
  };
  // A well-formed stamp of just now (surrounding blanks allowed) means no check; one near the
  // 64-bit minimum is long ago (subtracted from now, it used to overflow into "just now").
  for (const Stamp& st : {Stamp{"garbage", 1}, Stamp{"", 1}, Stamp{"12x", 1}, Stamp{"-", 1},
                          Stamp{"-9223372036854775808", 1}, Stamp{"-9223372036854775000", 1},
                          Stamp{" " + std::to_string(now) + " \n", 0}}) {
    SCOPED_TRACE(st.text);
    ASSERT_TRUE(writeFile(env.stampPath, st.text, 0600));
    int before = checks;
    cli::checkAndNotifyUpdateWith(env);
    EXPECT_EQ(checks, before + st.checks);
  }

  // A failed or not-newer check prints nothing but is stamped all the same.
  captured.str("");
  now += 7200;
  latest = "1.0.0";
  cli::checkAndNotifyUpdateWith(env);
  now += 7200;
  env.latestVersion = [&] {
    ++checks;
    return Result<std::string>(std::unexpected(Error("offline")));
  };
  cli::checkAndNotifyUpdateWith(env);
  EXPECT_EQ(captured.str(), "");
  EXPECT_EQ(readFile(env.stampPath).value_or(""), std::to_string(now));

  // A packaged vdft points at the package manager instead.
  now += 7200;
  latest = "2.0.0";
  env.latestVersion = [&] {
    ++checks;
    return Result<std::string>(latest);
  };
  env.packageOwner = [] {
    return std::optional<update::PackageOwner>(
        update::PackageOwner{"apt", "sudo apt update && sudo apt install --only-upgrade vdft"});
  };
  captured.str("");
  cli::checkAndNotifyUpdateWith(env);
  EXPECT_EQ(captured.str(),
            "\n  Update available: 1.0.0 -> 2.0.0\n"
            "  Run 'sudo apt update && sudo apt install --only-upgrade vdft' to update.\n\n");

  now += 7200;
  int before = checks;
  env.version = "dev";
  cli::checkAndNotifyUpdateWith(env);
  EXPECT_EQ(checks, before);
  cli::setOutput(nullptr);
}

// The daemon step after an update: only an older daemon is restarted; a newer one gets
// the reopen hint; unknown or equal versions and an absent daemon are left alone.
TEST(UpdateDaemonStep, ActsOnlyOnADaemonOfAnotherKnownVersion) {
  struct Case {
    std::string daemon, target, out;
  };
  const std::vector<Case> cases{
      {"0.4.0", "0.3.10",
       "\nVeldrift was updated while this window was open.\nClose and reopen it to finish using the new version.\n"},
      {"0.3.10", "0.3.10", ""},
      {"dev", "0.3.10", ""},
      {"0.3.10", "dev", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon + " / " + c.target);
    TempHome home;
    ASSERT_TRUE(mkdirAll(home.configDir(), 0700).has_value());
    FakeDaemon daemon(
        c.daemon,
        [&](const ipc::Request& req, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
          ipc::StatusInfo st;
          st.version = c.daemon;
          return dataResponse(st);
        },
        home.configDir());
    std::ostringstream captured;
    cli::setOutput(&captured);
    cli::restartDaemonAfterUpdate(c.target, "/nonexistent/vdft");
    cli::setOutput(nullptr);
    EXPECT_EQ(captured.str(), c.out);
    std::vector<std::string> cmds;
    for (const auto& r : daemon.requests()) {
      if (r.cmd != "ping") cmds.push_back(r.cmd);
    }
    EXPECT_EQ(cmds, std::vector<std::string>{"status"});  // asked, never shut down
  }
  TempHome empty;  // no daemon at all
  std::ostringstream captured;
  cli::setOutput(&captured);
  cli::restartDaemonAfterUpdate("0.3.10");
  cli::setOutput(nullptr);
  EXPECT_EQ(captured.str(), "");
}

}  // namespace
}  // namespace vdft::test
