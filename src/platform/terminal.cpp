#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vdft::platform {

int consoleWidth(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace vdft::platform
