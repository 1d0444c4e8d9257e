// The front end's ways to reach a running daemon without starting one.
#pragma once

#include <optional>

#include "cli/layout.hpp"
#include "ipc/client.hpp"

namespace vdft::cli {

// A client of the daemon when one answers; nothing is started. A daemon that does not
// respond counts as none here.
std::optional<ipc::Client> daemonClient();
// The same, but a daemon that holds its connections open without answering (stopped, hung)
// is an error ("the background daemon is not responding") instead of no daemon.
Result<std::optional<ipc::Client>> findDaemon();
// The daemon's sessions by session ID; empty when no daemon answers or listing fails.
SessionMap runningSessionsMap();

}  // namespace vdft::cli

namespace vdft::cli {

// Tells the daemon to re-read the credentials, starting (or refreshing) it first; silent.
void pokeDaemonReload();
// Shuts a running daemon down (which stops its tunnels); silent.
void stopDaemonQuietly();

}  // namespace vdft::cli
