// Every fixed delay of the IPC package; tests scale them down.
#pragma once

#include <chrono>

namespace vdft::ipc {

struct Timing {
  // How long a client waits for the daemon to accept its connection.
  std::chrono::milliseconds connectTimeout{3000};
  // Pause before accepting again after running out of descriptors or memory.
  std::chrono::milliseconds acceptRetryPause{50};
};

}  // namespace vdft::ipc
