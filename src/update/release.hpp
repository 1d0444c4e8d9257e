// Release files of the update: where the archive and its checksum list live, and the
// download, checksum, extraction and executable swap steps of `vdft update`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/signal.hpp"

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
// 200 is "HTTP <status>". When `stop` fires the download ends within about a second with
// "stopped" (coded "stopping").
Status downloadFile(const std::string& path, const std::string& url, const Timing& timing = {},
                    const Signal* stop = nullptr);

// SHA-256 of a file as lower-case hex.
Result<std::string> sha256File(const std::string& path);
// Whether the archive's digest equals the one the list gives for `asset`; a list without
// the asset is "checksum not found for <asset>".
Result<bool> verifyChecksum(const std::string& archive, const std::string& asset, const std::string& listPath);

// Writes the first entry whose last path element is `name` to dir/name (mode 0755).
Status extractZip(const std::string& archive, const std::string& dir, const std::string& name);

// Copies `src` to `dst` (created or truncated, mode 0755).
Status copyFile(const std::string& src, const std::string& dst);
// Writes all of `data` to `fd` (retrying short and interrupted writes); `path` names it in errors.
Status writeAll(int fd, const char* data, size_t n, const std::string& path);
// Swaps the executable at `current` for `replacement`: copied to "<current>.new" first, the
// current one kept as "<current>.old" (platform::keepPreviousExecutable), then the new one
// renamed into its place; on Linux `current` names an executable at every moment. A failure at
// any step leaves the old executable under its own name. With `keepPrevious` the ".old" stays
// (a daemon's own update, which puts it back when the new program cannot take over; the next
// daemon to start removes it); otherwise it is removed where the system lets it go.
// `retry` is the patience of its renames with a file another process holds (Windows).
Status replaceBinary(const std::string& current, const std::string& replacement, bool keepPrevious = false,
                     const RenameRetry& retry = {});
// Puts "<current>.old" back in place of `current`, in one rename.
Status restorePreviousBinary(const std::string& current);

// A fresh "vdft-update-<pid>-XXXXXX" directory in the system's temporary directory, holding
// the marker file ".vdft-update-work", removed with everything in it when the object goes.
//
// Work directories an update left behind (it was killed): every "vdft-update-<pid>-XXXXXX"
// one of this user that holds the marker and whose process has ended is removed from
// `tempDir` ("" = the system's temporary directory). Folders without the marker (a user's own,
// or an earlier release's, which wrote none), links and files of those names are left alone;
// so are other users' directories on POSIX (on Windows the temporary directory is the user's
// own and ownership is not checked). Returns how many were removed.
std::size_t removeStaleWorkDirs(const std::string& tempDir = "");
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
