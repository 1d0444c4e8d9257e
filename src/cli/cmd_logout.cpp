// The `logout` command.
#include <iostream>

#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "config/credentials.hpp"
#include "config/identity.hpp"

namespace vdft::cli {

Status runLogout(const Args& args) {
  // The sign-out goes ahead either way; a daemon still running, or one that could not be
  // asked to stop, is said, not hidden.
  auto o = stopDaemonQuietly();
  if (o.unreachable) std::cerr << tunnelsNotStoppedText(*o.unreachable) << "\n";
  else if (o.found && !o.exited) std::cerr << stillStoppingText(o) << "\n";
  // The device ID lives in the credentials; keep it first, so that the next login is this
  // same device and not "another device" of the account. Without it nothing is removed.
  if (auto c = config::Load(); c && !c->DeviceID.empty()) {
    if (auto st = config::RememberDeviceID(c->DeviceID); !st) {
      return fail(Error::wrap("keep this device's ID before logging out", st.error()));
    }
  }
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
