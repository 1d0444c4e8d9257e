#include "cli/app.hpp"

#include <cstdlib>
#include <iostream>

#include "base/file.hpp"
#include "cli/command.hpp"
#include "cli/terminal_text.hpp"
#include "config/endpoints.hpp"
#include "config/settings.hpp"

namespace vdft::cli {

int main(int argc, char** argv, std::string_view version) {
  registerCommands();
  // A settings file that does not read as settings is worth a line on standard error, never
  // a line in a command's output.
  config::SetSettingsWarningSink([](const std::string& message) {
    std::cerr << terminalLines(message) << "\n";
    std::cerr.flush();
  });
  SetVersion(std::string(version));
  config::SetDevMode(config::ComputeDevMode(Version(), std::getenv("VDFT_DEV")));
  // Checks of the whole program hold a state file for as long as they need (Windows).
  if (const char* v = std::getenv("VDFT_RENAME_PATIENCE_MS"); v != nullptr && config::DevMode()) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) setRenamePatience(std::chrono::milliseconds(ms));
  }

  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Status st = Execute(args);
  out().flush();
  if (!st) {
    // Messages quote the service, the daemon and the command line: safe for a terminal,
    // their line breaks kept.
    std::cerr << terminalLines(st.error().message()) << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}

}  // namespace vdft::cli
