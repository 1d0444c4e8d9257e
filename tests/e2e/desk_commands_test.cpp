// The preference and diagnosis commands through the built vdft against vdft-sim: remote
// consent with a real daemon, doctor, targets, and the refusals inside a container.
#include <gtest/gtest.h>

#include <thread>

#include "base/file.hpp"
#include "support/front_env.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class DeskCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->ok());
  }
  void TearDown() override {
    run({"daemon", "stop"});
    for (int i = 0; i < 100; ++i) {
      if (run({"daemon", "health"}).status != 0) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                const std::map<std::string, std::string>& env = {}) {
    return runVdft(args, home.path(), sim->api(), input, 40s, env);
  }

  TempDir home;
  std::unique_ptr<SimProcess> sim;
};

TEST_F(DeskCommands, SignedOutDoctorAndRemote) {
  RunResult r = run({"doctor"});
  EXPECT_EQ(r.status, 1) << "a failed check fails the command";
  EXPECT_EQ(r.err, "doctor found 1 issue(s)\n");
  EXPECT_TRUE(contains(r.out, "vdft doctor")) << r.out;
  EXPECT_TRUE(contains(r.out, "\xe2\x9c\x97  Authentication  not logged in \xe2\x80\x94 run 'vdft login'")) << r.out;
  EXPECT_FALSE(contains(r.out, "API reachable")) << r.out;
  EXPECT_TRUE(contains(r.out, "1 issue(s) found \xe2\x80\x94 see above.")) << r.out;

  r = run({"remote", "enable"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "not logged in - run 'vdft login' first\n");
}

TEST_F(DeskCommands, AHandEditedSettingsFileWithASyntaxErrorIsReportedAndKept) {
  const std::string dir = home.path() + "/.veldrift", path = dir + "/config.json";
  ASSERT_TRUE(mkdirAll(dir, 0700));
  const std::string edited = "{\n  \"notify_webhook\": \"https://hooks.example/x\",\n  \"boot_all\": true,\n}\n";
  ASSERT_TRUE(writeFile(path, edited, 0644));
  const std::string warning = "warning: settings file " + path + " is not valid JSON (parse error at line 4";

  // Reading commands work on the defaults; the warning is on standard error only.
  RunResult r = run({"config", "get", "boot-all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "off\n");
  EXPECT_TRUE(contains(r.err, warning)) << r.err;
  r = run({"config", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "boot-all")) << r.out;
  EXPECT_FALSE(contains(r.out, "warning")) << r.out;
  EXPECT_TRUE(contains(r.err, warning)) << r.err;
  EXPECT_EQ(readFile(path).value_or(""), edited);

  // A change keeps the original beside the new file and says where.
  r = run({"config", "set", "notify", "off"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "the original was kept as " + path + ".broken")) << r.err;
  EXPECT_EQ(readFile(path + ".broken").value_or(""), edited);
  r = run({"config", "get", "notify"});
  EXPECT_EQ(r.out, "off\n");
  EXPECT_EQ(r.err, "") << "the new file reads cleanly";
}

TEST_F(DeskCommands, RemoteConsentDoctorAndTargets) {
  RunResult r = run({"login", "--legacy"}, "demo@veldrift.test\ndemo-password\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = run({"remote"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Remote control is disabled on this device.\n");
  r = run({"remote", "enable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Remote control is enabled on this device.\n");
  r = run({"remote", "status"});
  EXPECT_EQ(r.out, "Remote control is enabled on this device.\n");

  // Signed in, daemon running (started for the consent): nothing for doctor to complain about.
  r = run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\xe2\x9c\x93  Authentication  ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\xe2\x9c\x93  API reachable   round-trip ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\xe2\x9c\x93  Daemon          running \xc2\xb7 pid ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\xe2\x9c\x93  Sessions        none running")) << r.out;
  EXPECT_TRUE(contains(r.out, "All checks passed.")) << r.out;

  // A saved target is checked as it is typed, in every spelling of an address.
  for (std::string host : {"0xa9.0xfe.0xa9.0xfe", "8.8.8.8.", "fe80::1%eth0"}) {
    r = run({"target", "set", "1", host});
    EXPECT_EQ(r.status, 1) << host;
    EXPECT_EQ(r.err, "local host must resolve to loopback or a private/CGNAT address, got \"" + host + "\"\n");
  }
  r = run({"target", "set", "1", "db.internal"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, ": db.internal\nIf it is running, apply the change with 'vdft connect ")) << r.out;
  r = run({"target"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  db.internal\n")) << r.out;
  r = run({"target", "unset", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"target"});
  EXPECT_TRUE(contains(r.out, "No persistent local targets configured.")) << r.out;
}

TEST_F(DeskCommands, ContainerRefusesServiceManagement) {
  RunResult r = run({"service", "enable"}, "", {{"VDFT_CONTAINER", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "service management is unavailable in a container; use a Docker restart policy such as 'restart: "
            "unless-stopped'\n");
  r = run({"completion", "ZSH"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("#compdef vdft\n# vdft zsh completion\n")) << r.out;
}

}  // namespace
}  // namespace vdft::test
