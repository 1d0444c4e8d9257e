// The Linux service manager: the systemd system unit driven through a fake `systemctl` on
// PATH that keeps the unit's state in files next to itself.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "private/platform.hpp"
#include "support/config_env.hpp"
#include "support/private_fake_service.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
using namespace std::chrono_literals;

class SystemdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(units(), 0755));
    // A file named `fail-` plus a verb makes that verb print the file and exit with 1. With
    // `exits` present, start itself succeeds but leaves status 3, so the next show reports a
    // failed unit, like a service that dies just after starting.
    const std::string script = R"SH(#!/bin/sh
d=')SH" + dir_.path() + R"SH('
echo "$*" >> "$d/calls"
[ -f "$d/fail-$1" ] && { cat "$d/fail-$1"; exit 1; }
case "$1" in
  daemon-reload|enable|disable) exit 0 ;;
  start)
    if [ -f "$d/exits" ]; then echo 3 > "$d/status"; else touch "$d/active"; fi
    exit 0 ;;
  stop) rm -f "$d/active"; exit 0 ;;
  show)
    if [ -f "$d/units/$2" ]; then echo LoadState=loaded; else echo LoadState=not-found; fi
    # What systemctl prints: a Restart=on-failure unit whose process exited waits in
    # "activating (auto-restart)" for its next try.
    if [ -f "$d/active" ]; then echo ActiveState=active; echo SubState=running; echo Result=success; echo ExecMainCode=0
    elif [ -f "$d/status" ]; then echo ActiveState=activating; echo SubState=auto-restart; echo Result=exit-code; echo ExecMainCode=1
    else echo ActiveState=inactive; echo SubState=dead; echo Result=success; echo ExecMainCode=0; fi
    echo "ExecMainStatus=$(cat "$d/status" 2>/dev/null || echo 0)"
    exit 0 ;;
esac
exit 2
)SH";
    ASSERT_TRUE(writeFile(dir_.path() + "/systemctl", script, 0755));
  }
  std::string units() const { return dir_.path() + "/units"; }
  std::string install() const { return dir_.path() + "/install"; }
  std::string endpoint() const { return dir_.path() + "/service.sock"; }
  std::unique_ptr<ServiceManager> manager() {
    ServiceTiming timing{.startLimit = 300ms, .stopLimit = 300ms, .poll = 1ms, .probeLimit = 100ms};
    return manager(timing);
  }
  std::unique_ptr<ServiceManager> manager(ServiceTiming timing) {
    return systemdServiceManager(install(), endpoint(), timing, units());
  }
  // The commands systemctl was given since the last look.
  std::vector<std::string> calls() {
    auto text = readFile(dir_.path() + "/calls");
    (void)removeFile(dir_.path() + "/calls");
    std::vector<std::string> out;
    for (auto& line : text ? split(trim(*text), "\n") : std::vector<std::string>{}) {
      if (!line.starts_with("show ")) out.push_back(line);
    }
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

TEST_F(SystemdServiceTest, StartWritesTheUnitEnablesStartsAndWaitsForAnAnswerThenStopAndRemove) {
  // Has to exist before start(), which succeeds only once something answers on the endpoint.
  test::FakeService service(endpoint(), "{\"schema\":1,\"ok\":true}\n");
  auto m = manager();
  ASSERT_TRUE(m->start());
  EXPECT_EQ(*readFile(units() + "/veldrift-private.service"), systemdUnitText(install()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", "enable veldrift-private.service",
                                               "start veldrift-private.service"}));
  EXPECT_NE(service.request().find("\"operation\":\"status\""), std::string::npos) << "readiness asked by a status call";

  ASSERT_TRUE(m->stop());
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop --no-block veldrift-private.service"}));
  ASSERT_TRUE(m->remove());
  EXPECT_FALSE(fileExists(units() + "/veldrift-private.service"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable veldrift-private.service", "daemon-reload"}));
  // No longer registered: nothing to stop.
  ASSERT_TRUE(m->stop());
  // The unit file is gone, so show reports not-found and no stop command follows.
  EXPECT_TRUE(calls().empty());
}

TEST_F(SystemdServiceTest, FailedStartsSayWhy) {
  {
    ASSERT_TRUE(writeFile(dir_.path() + "/fail-start", "Job for veldrift-private.service failed.\n", 0644));
    auto s = manager()->start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "private service could not start: systemctl: exit status 1: Job for veldrift-private.service failed.; "
              "startup details: " +
                  install() + "/startup-error.log");
    ASSERT_TRUE(removeFile(dir_.path() + "/fail-start"));
  }
  {
    // The crash is reported at the first look, not when a long start limit runs out.
    ASSERT_TRUE(writeFile(dir_.path() + "/exits", "", 0644));
    auto s = manager(ServiceTiming{.startLimit = 30s, .stopLimit = 300ms, .poll = 1ms, .probeLimit = 100ms})->start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "private service could not start: private service exited during startup (exit status 3); startup "
              "details: " +
                  install() + "/startup-error.log");
  }
  {
    ASSERT_TRUE(writeFile(dir_.path() + "/fail-enable", "Failed to enable unit: Access denied\n", 0644));
    auto s = manager()->start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "configure private service: systemctl: exit status 1: Failed to enable unit: Access denied");
  }
}

TEST(SystemdStatus, StatesAndExitsReadAsSystemctlPrintsThem) {
  struct Case {
    std::string active, sub, result, code, status;
    int state;
    std::string exitText, stateText;
  };
  for (const auto& tc : std::vector<Case>{
           {"active", "running", "success", "0", "0", kRunning, "exit status 0", "active (running)"},
           {"activating", "start", "success", "0", "0", kStartPending, "exit status 0", "activating (start)"},
           {"activating", "auto-restart", "exit-code", "1", "3", kStopped, "exit status 3", "activating (auto-restart)"},
           {"activating", "auto-restart", "signal", "2", "11", kStopped, "killed by signal 11",
            "activating (auto-restart)"},
           {"failed", "failed", "core-dump", "3", "6", kStopped, "killed by signal 6", "failed"},
           {"failed", "failed", "timeout", "0", "0", kStopped, "result timeout", "failed"},
           {"deactivating", "stop-sigterm", "success", "0", "0", kStopPending, "exit status 0",
            "deactivating (stop-sigterm)"},
           {"inactive", "dead", "success", "0", "0", kStopped, "exit status 0", "inactive (dead)"},
       }) {
    auto st = systemdStatus(tc.active, tc.sub, tc.result, tc.code, tc.status);
    EXPECT_EQ(st.state, tc.state) << tc.active << " " << tc.sub;
    EXPECT_EQ(st.exitText, tc.exitText) << tc.active << " " << tc.sub;
    EXPECT_EQ(st.stateText, tc.stateText) << tc.active << " " << tc.sub;
  }
}

}  // namespace
}  // namespace vdft::privnet
