// The `--json` form of ps, tunnels, status and daemon status: one JSON document on standard
// output for scripts. Member names are stable (they are documented in the help texts and the
// README); new members may be added, none is renamed or removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "base/json.hpp"
#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "config/credentials.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

// Whether an argument is exactly "--json".
bool wantsJson(const Args& args);
// The document, indented by two spaces, and a newline.
void printJson(const OrderedJson& doc);

// {"daemon_running", "sessions": [{"id", "name", "protocol", "local_host", "local_port",
// "remote_port", "address", "state", "health", "bytes_in", "bytes_out", "reconnects",
// "started_at", "mode", "experimental"}]}
OrderedJson sessionsDocument(bool daemonRunning, const std::vector<ipc::SessionInfo>& sessions);
// {"tunnels": [{"index", "id", "name", "subdomain", "protocol", "local_port", "remote_port",
// "node", "status", "live"}]}; "live" is "live", "lost", "connecting", "reconnecting" (or the
// session's other state) for a session here, "remote" when it runs on another device, else "idle"
// ("unknown" with `liveUnknown`: the daemon does not respond).
OrderedJson tunnelsDocument(const std::vector<api::Tunnel>& tunnels, const SessionMap& sessions,
                            const std::string& deviceID, bool liveUnknown = false);
// {"logged_in", "username", "email", "user_id", "plan", "workspace", "device_id", "version"};
// signed out: {"logged_in": false, "version"}. Never a token.
OrderedJson statusDocument(const std::optional<config::Credentials>& creds, const std::string& version);
// {"running", "pid", "version", "cli_version", "versions", "started_at", "uptime_seconds",
// "sessions", "heartbeat", "heartbeat_error", "stopped_reason"}; "versions" is "same",
// "cli_newer", "daemon_newer" or "unknown". Not running: {"running": false, "cli_version"}.
OrderedJson daemonStatusDocument(const std::optional<ipc::StatusInfo>& status, const std::string& cliVersion,
                                 std::int64_t now);

}  // namespace vdft::cli
