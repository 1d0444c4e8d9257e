#ifdef _WIN32
#include "platform/windows.hpp"

#include <windows.h>

#include <vector>

namespace vdft::platform {

Error windowsError(std::string_view what, unsigned long code) {
  return Error(std::string(what) + ": " + narrow(windowsMessage(code)), std::to_string(code));
}

Error lastWindowsError(std::string_view what) { return windowsError(what, GetLastError()); }

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(lastWindowsError("locate executable"));
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vdft::platform
#endif
