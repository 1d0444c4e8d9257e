// File helpers with the crash-safety rules of the state files: whole-file replacement,
// ".tmp" sibling then rename, optional ".bak" copy, explicit modes (on Windows the
// directory's access list governs instead). Paths are UTF-8 on every platform.
#pragma once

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

struct AtomicWriteOptions {
  bool backup = false;  // copy the previous file to "<path>.bak" before replacing it
  bool sync = false;    // flush the data (and the directory) to disk before returning
};
// Write "<path>.tmp", then rename it over `path`: readers see the old or the new file,
// never a half-written one.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       AtomicWriteOptions options = {});
// Remove a file; a missing file is not an error.
Status removeFile(const std::string& path);
// Rename `from` over `to`, replacing an existing file.
Status renameFile(const std::string& from, const std::string& to);
// Flush a directory's entries (a rename into it, say) to disk; nothing to do on Windows,
// whose file system journals them.
Status syncDirectory(const std::string& dir);
// Path parts; on Windows a backslash separates too.
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace vdft
