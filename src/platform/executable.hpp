// The running program's own file, as the rest of the program needs it: to start a copy of
// itself (a detached or hand-over daemon), to find what an update left beside it, and to
// tell whether a package manager owns it.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/file.hpp"

namespace vdft::platform {

// The path of this process's executable. On Linux, once the file has been replaced on disk
// (an upgrade wrote a new one over it), the kernel names the running image "<path>
// (deleted)"; the path without that suffix is given instead when a file exists there: it is
// the program that replaced this one, the one a restart has to run.
Result<std::string> runningExecutable();

// Before a new executable is renamed over `current`, the file there is kept as `previous`: on
// Linux as a second name of the same file (a copy where the file system refuses links), so
// that `current` names an executable at every moment, whenever the process is killed; on
// Windows, whose running executable may be renamed but not replaced, by renaming it, waiting
// as `retry` says while another process holds the file without delete sharing.
Status keepPreviousExecutable(const std::string& current, const std::string& previous, const RenameRetry& retry = {});
// Undoes keepPreviousExecutable when the new file could not be put in place.
void undoKeepPreviousExecutable(const std::string& current, const std::string& previous, const RenameRetry& retry = {});

// The Linux rule on its own: `link` is what /proc/self/exe reads, `isRunningImage(path)`
// whether `path` names the very file this process runs (then the link is taken as it is,
// whatever it ends with), `exists(path)` whether any file is there.
std::string executableFromProcLink(const std::string& link, const std::function<bool(const std::string&)>& isRunningImage,
                                   const std::function<bool(const std::string&)>& exists);

}  // namespace vdft::platform
