// Errors from Win32 error numbers and the running executable's path. Only built for Windows.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/win_text.hpp"

namespace vdft::platform {

using vdft::narrow;
using vdft::widen;

// "<what>: <text>" (the text of win32ErrorText: Linux's words where there are, else the
// system's in lower case), with the decimal error number as the error's code so that
// callers can tell particular failures apart (for example "1060").
Error windowsError(std::string_view what, unsigned long code);
// The same for GetLastError().
Error lastWindowsError(std::string_view what);

// The running executable's full path.
Result<std::string> executablePath();

// The account this process runs as, "DOMAIN\\user", from its token (never from the
// environment, which a parent process sets).
Result<std::string> processUserName();
// The machine-wide application data directory (FOLDERID_ProgramData), from the known-folder
// API rather than the environment.
Result<std::string> programDataDir();
// Makes `dir` owned by Administrators with a protected access list of exactly SYSTEM and
// Administrators (full control, inherited by what is created inside), replacing whatever
// owner and entries it had. Needs administrator rights.
Status restrictToAdministrators(const std::string& dir);
// Whether the process `pid` runs as LocalSystem (S-1-5-18).
Result<bool> processIsLocalSystem(unsigned long pid);

}  // namespace vdft::platform

#endif
