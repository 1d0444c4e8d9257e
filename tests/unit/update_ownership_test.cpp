// Who owns the executable: the marker next to a packaged vdft, what it may say, and where
// no marker can apply.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.hpp"
#include "support/temp_dir.hpp"
#include "update/ownership.hpp"

namespace vdft::test {
namespace {

TEST(UpdateOwnership, MarkerSitsInTheLibDirectoryOfTheBinPrefix) {
  struct Case {
    std::string exe, marker;
  };
  for (const Case& c : {Case{"/usr/bin/vdft", "/usr/lib/vdft/packaged"},
                        Case{"/usr/local/bin/vdft", "/usr/local/lib/vdft/packaged"},
                        Case{"/home/tom/.local/bin/vdft", "/home/tom/.local/lib/vdft/packaged"},
                        Case{"/home/tom/Downloads/vdft", ""}, Case{"vdft", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(update::packageMarkerPath(c.exe), c.marker);
  }
}

TEST(UpdateOwnership, ThePackagesMarkerDecidesAndNamesTheCommand) {
  TempDir root;
  const std::string exe = root.path() + "/usr/bin/vdft";
  ASSERT_TRUE(mkdirAll(root.path() + "/usr/bin", 0755));
  ASSERT_TRUE(writeFile(exe, "binary", 0755));
  EXPECT_FALSE(update::packageOwnerOf(exe).has_value()) << "no marker: vdft updates itself";

  const std::string marker = root.path() + "/usr/lib/vdft/packaged";
  ASSERT_TRUE(mkdirAll(root.path() + "/usr/lib/vdft", 0755));
  struct Case {
    std::string text, manager, command;
  };
  const std::string apt = "sudo apt update && sudo apt install --only-upgrade vdft";
  for (const Case& c : {
           Case{"manager=apt\nupdate=" + apt + "\n", "apt", apt},
           Case{"  manager = dnf \r\n update = sudo dnf upgrade vdft\r\n", "dnf", "sudo dnf upgrade vdft"},
           Case{"", "apt", apt},                              // an empty marker still marks
           Case{"garbage line\nmanager=\n", "apt", apt},      // unusable lines fall back
           Case{"update=a=b\n", "apt", "a=b"},                // only the first '=' separates
       }) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(writeFile(marker, c.text, 0644));
    auto owner = update::packageOwnerOf(exe);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->manager, c.manager);
    EXPECT_EQ(owner->updateCommand, c.command);
  }

  // The same marker does not claim a copy of the program elsewhere.
  ASSERT_TRUE(mkdirAll(root.path() + "/opt/vdft", 0755));
  EXPECT_FALSE(update::packageOwnerOf(root.path() + "/opt/vdft/vdft").has_value());
  EXPECT_FALSE(update::packageOwnerOf(root.path() + "/usr/sbin/vdft").has_value());
}

}  // namespace
}  // namespace vdft::test
