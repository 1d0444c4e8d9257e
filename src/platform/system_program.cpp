#include "platform/system_program.hpp"

#include "base/strings.hpp"

#ifdef _WIN32
#include <windows.h>

#include "base/win_text.hpp"
#endif

namespace vdft::platform {

bool isProgramPath(std::string_view program) {
  return program.find_first_of("/\\:") != std::string_view::npos;
}

std::string systemProgramPath(std::string_view systemDir, std::string_view name) {
  if (systemDir.empty() || name.empty() || isProgramPath(name) || name.front() == '.') return {};
  std::string lower = toLower(name);
  std::string stem = lower;
  for (std::string_view ext : {".exe", ".com"}) {
    if (stem.ends_with(ext)) stem.resize(stem.size() - ext.size());
  }
  std::string file;
  if (stem == "powershell") {
    file = "WindowsPowerShell\\v1.0\\powershell.exe";  // not in the system directory itself
  } else if (stem == "mode") {
    file = "mode.com";
  } else {
    file = lower == stem ? std::string(name) + ".exe" : std::string(name);
  }
  std::string dir(systemDir);
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + file;
}

#ifdef _WIN32

namespace {
std::string systemDirectory() {
  static const std::string dir = [] {
    wchar_t buf[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    return n == 0 || n >= MAX_PATH ? std::string() : narrow(std::wstring_view(buf, n));
  }();
  return dir;
}
}  // namespace

std::string systemProgram(std::string_view name) { return systemProgramPath(systemDirectory(), name); }

std::vector<std::string> urlOpenerCommand(const std::string& url) {
  return {systemProgram("rundll32"), "url.dll,FileProtocolHandler", url};
}

#else

std::string systemProgram(std::string_view name) { return std::string(name); }

std::vector<std::string> urlOpenerCommand(const std::string& url) { return {"xdg-open", url}; }

#endif

}  // namespace vdft::platform
