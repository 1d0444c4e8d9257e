// The `logout` command.
#include <cerrno>
#include <cstdio>

#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "config/paths.hpp"

namespace vdft::cli {

// Stops the daemon first, then deletes the credentials file; a file that is already missing counts
// as success, while another failure is reported with its errno.
Status runLogout(const Args& args) {
  stopDaemonQuietly();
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
