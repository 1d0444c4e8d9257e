// The `login` command.
#include <fmt/format.h>

#include "cli/account.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/terminal_text.hpp"

namespace vdft::cli {

Status runLogin(const Args& args) {
  bool legacy = false;
  for (const auto& a : args)
    if (a == "--legacy") legacy = true;
  Result<config::Credentials> c = [&] {
    if (!legacy) return performDeviceLogin();
    printLegacyWarning();
    return performLogin(stdinLineReader());
  }();
  if (!c) return fail(c.error());
  pokeDaemonReload();
  out() << fmt::format("Logged in as {} ({})\n", terminalText(c->Username), terminalText(c->Email));
  return {};
}

}  // namespace vdft::cli
