#include "cli/app.hpp"

// Defined in a small translation unit generated for each executable (cmake/version.cpp.in).
namespace vdft {
extern const char kLinkedVersion[];
}

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/win_text.hpp"
#include "platform/terminal.hpp"

// The arguments as UTF-8: the narrow argv would be in the ANSI code page.
int main() {
  vdft::platform::prepareConsole();
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> store;
  for (int i = 0; i < argc; ++i) store.push_back(vdft::narrow(wargv[i]));
  ::LocalFree(wargv);
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  return vdft::cli::main(argc, argv.data(), vdft::kLinkedVersion);
}
#else
int main(int argc, char** argv) { return vdft::cli::main(argc, argv, vdft::kLinkedVersion); }
#endif
