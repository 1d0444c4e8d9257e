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

// "<what>: <system message>", with the decimal error number as the error's code so that
// callers can tell particular failures apart (for example "1060").
Error windowsError(std::string_view what, unsigned long code);
// The same for GetLastError().
Error lastWindowsError(std::string_view what);

// The running executable's full path.
Result<std::string> executablePath();

}  // namespace vdft::platform

#endif
