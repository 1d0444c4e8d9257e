// The front end's ways to reach a running daemon without starting one.
#pragma once

#include <optional>

#include "cli/layout.hpp"
#include "ipc/client.hpp"

namespace vdft::cli {

// A client of the daemon when one answers; nothing is started.
std::optional<ipc::Client> daemonClient();
// The daemon's sessions by session ID; empty when no daemon answers or listing fails.
SessionMap runningSessionsMap();

}  // namespace vdft::cli

namespace vdft::cli {

// Tells the daemon to re-read the credentials, starting (or refreshing) it first; silent.
void pokeDaemonReload();
// Shuts a running daemon down (which stops its tunnels); silent.
void stopDaemonQuietly();

}  // namespace vdft::cli
