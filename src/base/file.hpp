// File helpers with the crash-safety rules of the state files: whole-file replacement,
// ".tmp" sibling then rename, optional ".bak" copy, explicit modes (on Windows the
// directory's access list governs instead). Paths are UTF-8 on every platform.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace vdft {

// Whole contents; a missing file gives an error coded "not_found".
Result<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);
// Create the directory and any missing parents with the given mode.
Status mkdirAll(const std::string& path, mode_t mode);
// Replace the file's contents; the file ends with exactly `mode`.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// How long a replacing rename keeps trying while the target is busy. Windows refuses to
// replace a file that another process has open (a reader of a state file, a virus scanner)
// and answers with a sharing violation or access denied; such holders let go within
// milliseconds. Linux replaces open files, so nothing is retried there.
struct RenameRetry {
  std::chrono::milliseconds limit{2000};     // pauses add up to at most this, then the error stands
  std::chrono::milliseconds firstPause{1};   // doubled after every busy attempt...
  std::chrono::milliseconds maxPause{50};    // ...up to this
  // Sleeps between attempts; tests use it to watch the retries.
  std::function<void(std::chrono::milliseconds)> pause;
};
// Runs `attempt` until it succeeds or fails for a reason `busy` does not accept, pausing
// between attempts as `retry` says; when the pauses reach the limit, the last error stands.
Status retryWhileBusy(const std::function<Status()>& attempt, const std::function<bool(const Error&)>& busy,
                      const RenameRetry& retry);

struct AtomicWriteOptions {
  bool backup = false;  // copy the previous file to "<path>.bak" before replacing it
  bool sync = false;    // flush the data (and the directory) to disk before returning
};
// Write "<path>.tmp", then rename it over `path`: readers see the old or the new file,
// never a half-written one. `retry` is the rename's patience with a busy target (Windows).
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       AtomicWriteOptions options = {}, const RenameRetry& retry = {});
// Remove a file; a missing file is not an error.
Status removeFile(const std::string& path);
// Rename `from` over `to`, replacing an existing file. On Windows a target that another
// process holds open is waited for as `retry` says; the error of a target that stays busy
// carries the code "busy".
Status renameFile(const std::string& from, const std::string& to, const RenameRetry& retry = {});
// Flush a directory's entries (a rename into it, say) to disk; nothing to do on Windows,
// whose file system journals them.
Status syncDirectory(const std::string& dir);
// Path parts; on Windows a backslash separates too.
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace vdft
