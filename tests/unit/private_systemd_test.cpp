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

// Each test gets its own directory holding the fake command, its state files, the unit directory
// and the socket, so tests steer the manager by creating files and read back what it ran.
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
    if [ -f "$d/active" ]; then echo ActiveState=active; elif [ -f "$d/status" ]; then echo ActiveState=failed; else echo ActiveState=inactive; fi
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
    // Short limits keep the failing cases quick; a poll every 1ms leaves room for many status
    // checks within 300ms.
    ServiceTiming timing{.startLimit = 300ms, .stopLimit = 300ms, .poll = 1ms, .probeLimit = 100ms};
    return systemdServiceManager(install(), endpoint(), timing, units());
  }
  // The commands systemctl was given since the last look.
  std::vector<std::string> calls() {
    // The record is deleted after reading, so each look covers only the calls since the previous
    // one. A missing file gives an empty list.
    auto text = readFile(dir_.path() + "/calls");
    (void)removeFile(dir_.path() + "/calls");
    std::vector<std::string> out;
    for (auto& line : text ? split(trim(*text), "\n") : std::vector<std::string>{}) {
      // Status queries are left out because their number depends on timing.
      if (!line.starts_with("show ")) out.push_back(line);
    }
    return out;
  }

  // Must stay declared before `path_`, whose initialiser uses its path; members are initialised in
  // declaration order. The system directories stay on PATH because the fake script needs cat, rm
  // and touch.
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
    // Reload and enable still succeed; only start fails. No startup log exists, so the message
    // gives its path.
    ASSERT_TRUE(writeFile(dir_.path() + "/fail-start", "Job for veldrift-private.service failed.\n", 0644));
    auto s = manager()->start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "private service could not start: systemctl: exit status 1: Job for veldrift-private.service failed.; "
              "startup details: " +
                  install() + "/startup-error.log");
    // Without this the next case would fail at the start command again instead of reaching the
    // status check.
    ASSERT_TRUE(removeFile(dir_.path() + "/fail-start"));
  }
  {
    // The start command returns 0, so the failure is found by the wait: the unit's exit status 3
    // appears as the service exit, with 0 in the Windows field.
    ASSERT_TRUE(writeFile(dir_.path() + "/exits", "", 0644));
    auto s = manager()->start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "private service could not start: private service exited during startup (Windows exit 0, service exit "
              "3); startup details: " +
                  install() + "/startup-error.log");
  }
  {
    // Enabling comes before starting, so the `exits` file left from the case above has no effect.
    // No start was tried, hence no startup details in the message.
    ASSERT_TRUE(writeFile(dir_.path() + "/fail-enable", "Failed to enable unit: Access denied\n", 0644));
    auto s = manager()->start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "configure private service: systemctl: exit status 1: Failed to enable unit: Access denied");
  }
}

}  // namespace
}  // namespace vdft::privnet
