#include "update/ownership.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "platform/executable.hpp"
#include "update/release.hpp"

namespace vdft::update {

namespace {
constexpr const char* kDefaultManager = "apt";
constexpr const char* kDefaultUpdate = "sudo apt update && sudo apt install --only-upgrade vdft";
}  // namespace

std::string packageMarkerPath(const std::string& exe) {
  // One stat next to the executable: cheap enough for the notice after every command, works
  // without dpkg, and a copy of the program elsewhere (or an unpacked archive in
  // /usr/local/bin) has no marker and keeps updating itself.
  // Only "<prefix>/bin/vdft" has one: packages install nowhere else.
  std::filesystem::path bin = std::filesystem::path(exe).parent_path();
  if (bin.filename() != "bin") return {};
  return (bin.parent_path() / "lib" / "vdft" / "packaged").string();
}

std::optional<PackageOwner> packageOwnerOf(const std::string& exe) {
  const std::string marker = packageMarkerPath(exe);
  if (marker.empty()) return std::nullopt;
  auto text = readFile(marker);
  if (!text) return std::nullopt;
  PackageOwner owner;
  for (const auto& raw : split(*text, "\n")) {
    std::string line = trim(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key == "manager") owner.manager = value;
    if (key == "update") owner.updateCommand = value;
  }
  if (owner.manager.empty()) owner.manager = kDefaultManager;
  if (owner.updateCommand.empty()) owner.updateCommand = kDefaultUpdate;
  return owner;
}

std::optional<PackageOwner> currentPackageOwner() {
  auto exe = platform::runningExecutable();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*exe, ec);
  return packageOwnerOf(ec ? *exe : resolved.string());
}

std::string packagedUpdateText(const PackageOwner& owner, const std::string& latest) {
  std::string s = fmt::format(
      "This vdft was installed by the package manager ({}), so it does not replace itself.\n"
      "Update it with:\n"
      "  {}\n",
      owner.manager, owner.updateCommand);
  if (owner.manager == kDefaultManager) {
    const std::string deb = fmt::format("vdft_{}_{}.deb", latest, platformArch());
    s += fmt::format("or, when it came from a downloaded package, install the new one:\n"
                     "  curl -fLO {}/download/{} && sudo apt install ./{}\n",
                     downloadHost(), deb, deb);
  }
  return s;
}

}  // namespace vdft::update
