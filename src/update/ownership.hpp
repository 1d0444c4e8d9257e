// Who owns the installed executable: the package manager, or vdft itself. A packaged vdft
// (the Debian package puts a marker next to it, "<prefix>/lib/vdft/packaged" for
// "<prefix>/bin/vdft") never replaces itself: the package manager would not know about the
// new file, and the next package upgrade would overwrite it again.
#pragma once

#include <optional>
#include <string>

namespace vdft::update {

struct PackageOwner {
  std::string manager;        // "apt"
  std::string updateCommand;  // "sudo apt update && sudo apt install --only-upgrade vdft"
};

// The marker that belongs to the executable at `exe` (links already resolved); "" when `exe`
// is not in a "bin" directory.
std::string packageMarkerPath(const std::string& exe);
// The package manager that installed `exe`, or nullopt when vdft manages itself. The marker
// holds "manager=" and "update=" lines; missing values fall back to the Debian ones.
std::optional<PackageOwner> packageOwnerOf(const std::string& exe);
// The same for the running program (nullopt when its path cannot be found).
std::optional<PackageOwner> currentPackageOwner();

// "vdft was installed by the package manager (apt), so it does not replace itself." and the
// command to use; the lines `vdft update` prints for a packaged vdft when `latest` is newer.
std::string packagedUpdateText(const PackageOwner& owner, const std::string& latest);

}  // namespace vdft::update
