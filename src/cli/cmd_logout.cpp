// The `logout` command.
#include <cerrno>
#include <cstdio>

#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "config/credentials.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"

namespace vdft::cli {

Status runLogout(const Args& args) {
  stopDaemonQuietly();
  std::string path = config::CredentialsPath();
  // The device ID lives in the credentials; keep it first, so that the next login is this
  // same device and not "another device" of the account. Without it nothing is removed.
  if (auto c = config::Load(); c && !c->DeviceID.empty()) {
    if (auto st = config::RememberDeviceID(c->DeviceID); !st) {
      return fail(Error::wrap("keep this device's ID before logging out", st.error()));
    }
  }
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
