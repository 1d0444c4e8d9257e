// Text between UTF-8 and the UTF-16 the Win32 API takes, and the system's text for an
// error number. Only built for Windows.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace vdft {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// FormatMessage's text for a Win32 error number, trimmed.
std::wstring windowsMessage(unsigned long code);

}  // namespace vdft

#endif
