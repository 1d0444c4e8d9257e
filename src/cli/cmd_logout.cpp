// The `logout` command.
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "config/paths.hpp"

namespace vdft::cli {

Status runLogout(const Args& args) {
  // The sign-out goes ahead either way; a daemon still running is said, not hidden.
  if (auto o = stopDaemonQuietly(); o.found && !o.exited) std::cerr << stillStoppingText(o) << "\n";
  std::string path = config::CredentialsPath();
  if (std::remove(path.c_str()) != 0) {
    if (errno == ENOENT) {
      out() << "Not logged in.\n";
      return {};
    }
    return fail(systemError("remove " + path, errno));
  }
  out() << "Logged out.\n";
  return {};
}

}  // namespace vdft::cli
