// The info file "daemon.json": it exists exactly while a daemon's IPC server is open, and a
// missing, unreadable or unparsable file means that no daemon is running.
#pragma once

#include <string>

#include "base/error.hpp"
#include "ipc/records.hpp"

namespace vdft::ipc {

// Paths inside the configuration directory `dir`; without it, the user's (config::Dir()).
std::string infoPath(const std::string& dir);
std::string logPath(const std::string& dir);
std::string infoPath();
std::string logPath();

// Creates `dir` (mode 0700) when missing and writes the file with mode 0600.
Status writeInfo(const std::string& dir, const DaemonInfo& info);
Result<DaemonInfo> readInfo(const std::string& dir);
// Deletes the file, ignoring errors.
void removeInfo(const std::string& dir);
// Deletes the file only while it still carries `token`: a successor daemon may already
// have replaced it with its own.
void removeInfoIfOwned(const std::string& dir, const std::string& token);

// 32 bytes from the system's secure random source as 64 lowercase hex digits.
Result<std::string> randomToken();
// Token comparison whose duration does not depend on where the texts differ.
bool tokenEquals(std::string_view a, std::string_view b);

}  // namespace vdft::ipc
