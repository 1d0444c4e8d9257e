// The `logout` command.
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "config/credentials.hpp"

namespace vdft::cli {

Status runLogout(const Args& args) {
  stopDaemonQuietly();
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
