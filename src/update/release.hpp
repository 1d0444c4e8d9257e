// Release files of the update: where the archive and its checksum list live, and the
// download, checksum, extraction and executable swap steps of `vdft update`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::update {

struct Timing {
  std::chrono::milliseconds downloadLimit{120'000};  // overall limit of one download
};

// The platform's names: "linux"/"windows"/"darwin", "amd64"/"arm64", "vdft"/"vdft.exe".
std::string platformOS();
std::string platformArch();
std::string executableName();
// "vdft-<version>-<os>-<arch>.zip".
std::string assetName(std::string_view version);

// The download host (scheme and host, no trailing slash); in DevMode VDFT_DOWNLOAD_HOST
// overrides the build setting.
std::string downloadHost();
std::string assetURL(std::string_view version);
std::string checksumsURL();

// GET `url` into `path` (created or truncated, 0666 before the umask). A status other than
// 200 is "HTTP <status>".
Status downloadFile(const std::string& path, const std::string& url, const Timing& timing = {});

// SHA-256 of a file as lower-case hex.
Result<std::string> sha256File(const std::string& path);
// Whether the archive's digest equals the one the list gives for `asset`; a list without
// the asset is "checksum not found for <asset>".
Result<bool> verifyChecksum(const std::string& archive, const std::string& asset, const std::string& listPath);

// Writes the first entry whose last path element is `name` to dir/name (mode 0755).
Status extractZip(const std::string& archive, const std::string& dir, const std::string& name);

// Copies `src` to `dst` (created or truncated, mode 0755).
Status copyFile(const std::string& src, const std::string& dst);
// Swaps the executable at `current` for `replacement`: copied to "<current>.new" first, then
// the current one renamed to "<current>.old" and the new one into its place. A failure at
// any step leaves the old executable under its own name.
Status replaceBinary(const std::string& current, const std::string& replacement);

// A fresh "vdft-update-*" directory in the system's temporary directory, removed with
// everything in it when the object goes.
class WorkDir {
 public:
  static Result<WorkDir> create();
  WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();
  const std::string& path() const { return path_; }

 private:
  explicit WorkDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace vdft::update
