// Starting the daemon on demand and keeping it at the front end's version: an older daemon
// is replaced (its sessions started again in the new one), a newer one is refused.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/lifecycle.hpp"
#include "ipc/client.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

// How the front end's version relates to the daemon's.
enum class VersionRelation { unknown = 0, same = 1, cliNewer = 2, daemonNewer = 3 };
VersionRelation compareDaemonVersion(std::string_view cli, std::string_view daemon);

struct RestartResult {
  int started = 0;                  // sessions started again in the new daemon
  std::vector<std::string> errors;  // "<label>: <reason>" per session that did not come back
};

struct RestartTiming {
  std::chrono::milliseconds pollEvery{150};    // asks whether the old daemon still answers
  std::chrono::milliseconds closeWait{10'000};  // ... for at most this long after the shutdown
  // One bound, from the moment the old daemon no longer answers, for the rest of the refresh:
  // its process ends (it holds the daemon lock until then; its shutdown cancels the requests
  // still out and gives an update child its grace, but lease releases always go out) and the
  // new daemon answers.
  std::chrono::milliseconds refreshWait{60'000};
};

// What restartDaemonPreservingSessions needs from the outside world; unset members use the
// real ones (Ping, EnsureRunning, ReadInfo on the user's configuration directory).
struct RestartDeps {
  std::function<bool()> ping;
  std::function<bool(int pid)> exited;  // platform::processExited: the old daemon's process has ended
  // Starts a daemon and waits for it to answer, for at most `within`.
  std::function<Status(std::chrono::milliseconds within)> ensureRunning;
  std::function<Result<ipc::Client>()> dial;
  RestartTiming timing;
};

// Lists the sessions, shuts the daemon down (keeping what it still had to resume for the new
// one), waits for it to go (it no longer answers and its process has ended), starts a new one
// from this executable and starts each session again with its local host. Once the shutdown
// was answered the old daemon's tunnels are stopped: a failure after that says so and names
// them.
Result<RestartResult> restartDaemonPreservingSessions(const ipc::Client& client, const RestartDeps& deps = {});
// How a refresh starts the new daemon (from `executable`, "" for this one): waiting for it to
// answer for at most `within` in all.
daemon::SpawnOptions refreshSpawnOptions(std::string executable, std::chrono::milliseconds within);

Result<ipc::StatusInfo> readDaemonStatus(const ipc::Client& client);

// The collaborators of synchronizeDaemon and daemonRestart; unset members use the real ones.
struct DaemonControl {
  std::string version;  // the front end's; empty = Version()
  std::function<Result<ipc::StatusInfo>(const ipc::Client&)> readStatus;
  std::function<Result<RestartResult>(const ipc::Client&)> restart;
  std::function<Result<ipc::Client>()> dial;
  // findDaemon: a client without starting one; an error for a daemon that does not respond
  std::function<Result<std::optional<ipc::Client>>()> find;
  std::function<bool()> elevated;  // running with rights gained through sudo
};

// Returns a client of a daemon of the same (or an unknown) version: the given one, or a
// client of the fresh daemon that replaced an older one.
Result<ipc::Client> synchronizeDaemon(const ipc::Client& client, const DaemonControl& ctl = {});
// Starts the daemon when none answers, then synchronizeDaemon. A failed start is coded
// kCodeDaemonStart, its cause the reason.
inline constexpr std::string_view kCodeDaemonStart = "daemon_start";
Result<ipc::Client> ensureDaemon();
// `vdft daemon restart`.
Status daemonRestart(const DaemonControl& ctl = {});

// True when this process runs as root through sudo (never on Windows).
bool elevatedThroughSudo();

}  // namespace vdft::cli
