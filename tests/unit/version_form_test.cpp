// The release version form: every version the build and the release script let a version be
// is one the program believes of the service or a daemon, and nothing that could drive a
// terminal or change a path or URL is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/client.hpp"
#include "platform/process.hpp"

namespace vdft {
namespace {

// The build's and the release script's check (cmake/version_form.cmake) on `v`.
bool buildAccepts(const std::string& v) {
  auto r = platform::runProcess({"env", "VDFT_VERSION_CHECK=" + v, VDFT_CMAKE_COMMAND, "-P", VDFT_VERSION_FORM_SCRIPT});
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r && (r->exitCode == 0 || r->exitCode == 1)) << (r ? r->output : "");
  return r && r->exitCode == 0;
}

TEST(VersionForm, EveryBuildVersionIsAReleaseVersionAndNothingHostileIs) {
  const std::vector<std::string> accepted = {"1.4.0", "0.3.10", "0.0.91", "1.4.0~rc1", "1.2", "7", "2.0.0+build.5",
                                             "1.0a", "1.0.0RC1", "1+2~3.4", std::string(64, '9')};
  // "dev" is the development build's version: the build takes it by name, never as a release.
  // The service's own spellings, which the version comparison reads: the program takes them,
  // the build does not give itself such a version ("-" is the Debian revision's separator).
  const std::vector<std::string> serviceOnly = {"v0.3.10", "1.4.0-rc.1", "1.4.0-rc1", "a1.0", "dev"};
  const std::vector<std::string> refused = {
      "", "1.4.0+", "1.4.0~", "1.0.", "1..0", ".1.0", "-1.0", "+1.0",
      "9.9.9\x1b[2J", "\x1b]0;PWNED\x07", "1.0\n", "1.0\r", "1.0 beta", " 1.0", "1.0 ", "1.0\t", "1.0;2",
      "../../../etc/passwd", "1.0/../x", "1.0?x=1", "1.0#x", "1.0%2F", "1.0\\x", "1.0:x", "1.0=x", "1.0é", "１.０",
      "1.0${x}", std::string(65, '9')};
  for (const auto& v : accepted) {
    EXPECT_TRUE(api::isReleaseVersion(v)) << v;
    EXPECT_TRUE(buildAccepts(v)) << v;
  }
  for (const auto& v : serviceOnly) {
    EXPECT_TRUE(api::isReleaseVersion(v)) << v;
    EXPECT_FALSE(buildAccepts(v)) << v;
  }
  for (const auto& v : refused) {
    EXPECT_FALSE(api::isReleaseVersion(v)) << v;
    EXPECT_FALSE(buildAccepts(v)) << v;
  }
  // No program argument or environment carries a NUL; the program refuses one all the same.
  EXPECT_FALSE(api::isReleaseVersion(std::string("1.0\0x", 5)));
}

}  // namespace
}  // namespace vdft
