// The `logout` command.
#include <iostream>

#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "config/credentials.hpp"

namespace vdft::cli {

Status runLogout(const Args& args) {
  // The sign-out goes ahead either way; a daemon still running is said, not hidden.
  if (auto o = stopDaemonQuietly(); o.found && !o.exited) std::cerr << stillStoppingText(o) << "\n";
  // Under the credentials lock: a refresh finishing in another process cannot write it back.
  auto removed = config::RemoveCredentials();
  if (!removed) return fail(removed.error());
  if (!*removed) {
    out() << "Not logged in.\n";
    return {};
  }
  out() << "Logged out.\n";
  return {};
}

}  // namespace vdft::cli
