// Every fixed delay and size limit of the IPC package; tests scale them down.
#pragma once

#include <chrono>
#include <cstddef>

namespace vdft::ipc {

struct Timing {
  // How long a client waits for the daemon to accept its connection.
  std::chrono::milliseconds connectTimeout{3000};
  // How long a silent daemon keeps a client waiting: a ping gets this long for its answer;
  // any other request, after half of it without a message, asks over a fresh connection
  // whether the daemon still answers at all, and that ping gets the other half.
  std::chrono::milliseconds responseTimeout{5000};
  // The longest a single request (not a stream) may take while the daemon keeps answering
  // pings: starting or stopping many tunnels goes through the service with its retries.
  std::chrono::milliseconds answerLimit{std::chrono::minutes(10)};
  // Pause before accepting again after running out of descriptors or memory.
  std::chrono::milliseconds acceptRetryPause{50};
  // How long the daemon waits for a connection's whole request.
  std::chrono::milliseconds requestTimeout{5000};
};

struct Limits {
  // A request whose token has not been seen yet may not be longer than this.
  std::size_t maxUnauthenticatedRequest = 4096;
  // Once its token matched, a request may grow to this (long selector lists).
  std::size_t maxRequest = 1 << 20;
  // Connections served at once; when full, the oldest one still sending its request makes
  // room, and with none of those the newcomer is closed at once.
  std::size_t maxConnections = 128;
};

}  // namespace vdft::ipc
