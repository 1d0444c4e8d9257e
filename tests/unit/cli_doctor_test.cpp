#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/file.hpp"
#include "cli/command.hpp"
#include "cli/doctor.hpp"
#include "cli/private_command.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "config/credentials.hpp"
#include "ipc/records.hpp"
#include "support/config_env.hpp"
#include "support/front_fake_daemon.hpp"

namespace vdft::cli {
namespace {

using namespace std::chrono_literals;
const std::string kDash = "\xe2\x80\x94";
const std::string kDot = "\xc2\xb7";

struct Row {
  std::string mark, label, detail;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Row& r) { return o << r.mark << "|" << r.label << "|" << r.detail; }

// The order of the questions matters: ok wins over warn, and a result with neither flag is a
// failure.
Row row(const checkResult& r) { return {r.ok ? "ok" : r.warn ? "warn" : "fail", r.label, r.detail}; }
std::vector<Row> rows(const std::vector<checkResult>& rs) {
  std::vector<Row> out;
  for (const auto& r : rs) out.push_back(row(r));
  return out;
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setOutput(&out_);
    setColorEnabled(false);
    setTermWidthOverride(100);
  }
  void TearDown() override {
    setOutput(nullptr);
    setTermWidthOverride(0);
  }
  void signIn() {
    config::Credentials c;
    c.Token = "t";
    c.RefreshToken = "r";
    c.UserID = "u1";
    c.Username = "ada";
    c.Email = "ada@example.test";
    c.DeviceID = "dev-1";
    ASSERT_TRUE(config::Save(c));
  }
  // A clock that moves by `step` on every reading.
  static std::function<std::chrono::steady_clock::time_point()> ticking(std::chrono::microseconds step) {
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    return [t, step] { return *t += step; };
  }
  DoctorDeps deps(std::string version = "0.3.9", std::string latest = "0.3.9") {
    DoctorDeps d;
    d.version = std::move(version);
    d.latestVersion = [this, latest] {
      ++versionChecks_;
      return Result<std::string>(latest);
    };
    d.listTunnels = [] { return Status{}; };
    d.now = ticking(245400us);
    return d;
  }
  std::unique_ptr<test::FakeDaemon> daemon(std::vector<ipc::SessionInfo> sessions, std::string version = "0.3.9",
                                           std::string heartbeatError = "", bool heartbeat = false) {
    return std::make_unique<test::FakeDaemon>(
        version,
        [=](const ipc::Request& req, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
          if (req.cmd == "status") {
            ipc::StatusInfo st;
            st.pid = 4242;
            st.version = version;
            st.sessions = static_cast<int>(sessions.size());
            st.heartbeat = heartbeat;
            st.heartbeatError = heartbeatError;
            return test::dataResponse(st);
          }
          if (req.cmd == "list") return test::dataResponse(ipc::ListResult{sessions});
          ipc::Response r;
          r.ok = true;
          return r;
        },
        home_.configDir());
  }

  test::TempHome home_;
  std::ostringstream out_;
  int versionChecks_ = 0;
};

ipc::SessionInfo session(std::string id, std::string health) {
  ipc::SessionInfo s;
  s.id = std::move(id);
  s.state = "live";
  s.health = std::move(health);
  return s;
}

TEST_F(DoctorTest, SignedOutDevBuild) {
  auto results = doctorChecks(deps("dev"));
  EXPECT_EQ(rows(results), (std::vector<Row>{
                               {"ok", "Config dir", home_.configDir()},
                               {"fail", "Authentication", "not logged in " + kDash + " run 'vdft login'"},
                               {"ok", "Version", "dev build"},
                               {"warn", "Private network", *privateUnavailable()},
                               {"ok", "Daemon", "not running (starts automatically on connect)"},
                               {"ok", "Sessions", "none running"},
                           }));
  EXPECT_EQ(versionChecks_, 0) << "a dev build never asks the service";
  EXPECT_FALSE(readFile(home_.configDir() + "/.doctor_write_test")) << "the probe file is removed";

  printDoctorReport(results);
  const std::string m(8, ' ');
  EXPECT_EQ(out_.str(), m + "\xe2\x9c\x93  Config dir      " + home_.configDir() + "\n" +
                            m + "\xe2\x9c\x97  Authentication  not logged in " + kDash + " run 'vdft login'\n" +
                            m + "\xe2\x9c\x93  Version         dev build\n" +
                            m + "!  Private network " + *privateUnavailable() + "\n" +
                            m + "\xe2\x9c\x93  Daemon          not running (starts automatically on connect)\n" +
                            m + "\xe2\x9c\x93  Sessions        none running\n" +
                            "\n" + std::string(35, ' ') + "1 issue(s) found " + kDash + " see above.\n\n");
}

TEST_F(DoctorTest, OnlyWarningsPass) {
  signIn();
  auto d = daemon({session("aaaa1111", "down"), session("bbbb2222", "ok")});
  auto results = doctorChecks(deps("0.3.9", "0.4.0"));
  EXPECT_EQ(rows(results),
            (std::vector<Row>{
                {"ok", "Config dir", home_.configDir()},
                {"ok", "Authentication", "ada (ada@example.test)"},
                {"ok", "API reachable", "round-trip 245ms"},
                {"warn", "Version", "v0.3.9 installed, v0.4.0 available " + kDash + " run 'vdft update'"},
                {"warn", "Private network", *privateUnavailable()},
                {"ok", "Daemon", "running " + kDot + " pid 4242 " + kDot + " v0.3.9 " + kDot + " 2 session(s)"},
                {"ok", "Heartbeat", "off"},
                {"warn", "Sessions", "2 running " + kDot + " 1 local service(s) unreachable"},
            }));
  printDoctorReport(results);
  EXPECT_NE(out_.str().find("        !  Version         v0.3.9 installed"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("All checks passed.\n"), std::string::npos);
  EXPECT_EQ(out_.str().find("issue(s)"), std::string::npos);
}

TEST_F(DoctorTest, VersionAndSessionVariants) {
  signIn();
  struct Case {
    std::string latest;
    Row want;
  } versions[] = {
      {"0.3.9", {"ok", "Version", "v0.3.9 (latest)"}},
      {"0.3.1", {"ok", "Version", "v0.3.9 (latest)"}},
      {"", {"warn", "Version", "could not check for updates"}},
  };
  for (const auto& c : versions) EXPECT_EQ(row(doctorChecks(deps("0.3.9", c.latest))[3]), c.want) << c.latest;
  // A failed check says why, after the same lead; an error without a message adds nothing.
  DoctorDeps failing = deps();
  failing.latestVersion = [] { return Result<std::string>(fail("the service sent an invalid version")); };
  EXPECT_EQ(row(doctorChecks(failing)[3]),
            (Row{"warn", "Version", "could not check for updates: the service sent an invalid version"}));
  failing.latestVersion = [] { return Result<std::string>(fail("")); };
  EXPECT_EQ(row(doctorChecks(failing)[3]), (Row{"warn", "Version", "could not check for updates"}));

  // API failure and the timing's rounding.
  DoctorDeps slow = deps();
  slow.now = ticking(1234567us);
  EXPECT_EQ(row(doctorChecks(slow)[2]), (Row{"ok", "API reachable", "round-trip 1.235s"}));
  DoctorDeps down = deps();
  down.listTunnels = [] { return Status(fail("request failed: connection refused")); };
  EXPECT_EQ(row(doctorChecks(down)[2]), (Row{"fail", "API reachable", "request failed: connection refused"}));

  {
    auto d = daemon({session("a", "ok"), session("b", ""), session("c", "ok")});
    EXPECT_EQ(row(doctorChecks(deps()).back()), (Row{"ok", "Sessions", "3 running " + kDot + " 2 local service(s) reachable"}));
  }
  {
    auto d = daemon({session("a", ""), session("b", "unknown")});
    EXPECT_EQ(row(doctorChecks(deps()).back()), (Row{"ok", "Sessions", "2 running " + kDot + " local reachability not checked"}));
  }
  {
    auto d = daemon({});
    EXPECT_EQ(row(doctorChecks(deps()).back()), (Row{"ok", "Sessions", "none running"}));
  }
}

TEST_F(DoctorTest, DaemonVersionAndHeartbeat) {
  signIn();
  const std::string running = "running " + kDot + " pid 4242 " + kDot + " v";
  struct Case {
    std::string daemonVersion, heartbeatError;
    bool heartbeat;
    Row daemon, beat;
  };
  const std::vector<Case> cases{
      {"0.3.9", "", true, {"ok", "Daemon", running + "0.3.9 " + kDot + " 0 session(s)"}, {"ok", "Heartbeat", "healthy"}},
      {"0.4.0", "", true,
       {"fail", "Daemon", running + "0.4.0 " + kDot + " 0 session(s) " + kDash +
                              " newer than this CLI (v0.3.9): commands are refused " + kDash +
                              " close and reopen this window, or run 'vdft update'"},
       {"ok", "Heartbeat", "healthy"}},
      {"0.3.1", "", true,
       {"warn", "Daemon", running + "0.3.1 " + kDot + " 0 session(s) " + kDash +
                              " older than this CLI (v0.3.9); the next 'vdft connect' refreshes it"},
       {"ok", "Heartbeat", "healthy"}},
      {"dev", "", true,
       {"warn", "Daemon", running + "dev " + kDot + " 0 session(s) " + kDash +
                              " this CLI is v0.3.9; run 'vdft daemon restart' to match them"},
       {"ok", "Heartbeat", "healthy"}},
      {"0.3.9", "HTTP 401: token revoked", false,
       {"ok", "Daemon", running + "0.3.9 " + kDot + " 0 session(s)"},
       {"fail", "Heartbeat", "unhealthy: HTTP 401: token revoked " + kDash + " see daemon.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemonVersion + " " + c.heartbeatError);
    auto d = daemon({}, c.daemonVersion, c.heartbeatError, c.heartbeat);
    auto results = doctorChecks(deps());
    // Found by label: the rows before them depend on the build (Private network).
    auto byLabel = [&](const std::string& label) -> Row {
      for (const auto& r : results)
        if (row(r).label == label) return row(r);
      return {};
    };
    EXPECT_EQ(byLabel("Daemon"), c.daemon);
    EXPECT_EQ(byLabel("Heartbeat"), c.beat);
    out_.str("");
    bool failing = c.daemon.mark == "fail" || c.beat.mark == "fail";
    EXPECT_EQ(printDoctorReport(results), failing ? 1 : 0);
    EXPECT_NE(out_.str().find(failing ? "1 issue(s) found" : "All checks passed."), std::string::npos) << out_.str();
  }
}

TEST_F(DoctorTest, UnwritableConfigDir) {
  // A directory with the probe file's name makes the write fail whatever the user's permissions,
  // so this half also works for root.
  ASSERT_TRUE(mkdirAll(home_.configDir() + "/.doctor_write_test", 0700));  // in the probe's way
  auto r = row(doctorChecks(deps("dev"))[0]);
  EXPECT_EQ(r.mark, "fail");
  EXPECT_TRUE(r.detail.starts_with("not writable: ")) << r.detail;
  EXPECT_NE(r.detail.find("directory"), std::string::npos) << r.detail;
  // This has to come before the chmod: once the config directory is read-only, an ordinary user
  // can remove nothing from it.
  ASSERT_EQ(::rmdir((home_.configDir() + "/.doctor_write_test").c_str()), 0);

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_EQ(::chmod(home_.configDir().c_str(), 0500), 0);
  // The check runs while the directory is mode 0500. Mode 0700 returns before the assertions, so
  // the temporary home can be cleaned up.
  r = row(doctorChecks(deps("dev"))[0]);
  ::chmod(home_.configDir().c_str(), 0700);
  EXPECT_EQ(r.mark, "fail");
  EXPECT_TRUE(r.detail.starts_with("not writable: ")) << r.detail;
  EXPECT_NE(r.detail.find("permission denied"), std::string::npos) << r.detail;
}

TEST_F(DoctorTest, CommandPrintsTitleAndFailsWithItsIssues) {
  registerCommands();
  setUpdateCheckHook([] {});
  SetVersion("dev");
  Status st = Execute({"doctor"});
  setUpdateCheckHook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "doctor found 1 issue(s)");
  EXPECT_TRUE(out_.str().starts_with("\n" + std::string(44, ' ') + "vdft doctor\n\n")) << out_.str();
  EXPECT_NE(out_.str().find("1 issue(s) found"), std::string::npos);
}

}  // namespace
}  // namespace vdft::cli
