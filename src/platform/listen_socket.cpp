#include "platform/listen_socket.hpp"

#include "platform/socket_os.hpp"

namespace vdft::platform {

Status prepareFixedPortListener(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  notInherited(fd);
  int on = 1;
#ifdef _WIN32
  if (::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return fail(systemError("setsockopt SO_EXCLUSIVEADDRUSE", socketError()));
  }
#else
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(systemError("setsockopt SO_REUSEADDR", socketError()));
  }
#endif
  return {};
}

}  // namespace vdft::platform
