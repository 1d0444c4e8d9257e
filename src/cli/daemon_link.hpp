// The front end's ways to reach a running daemon without starting one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/layout.hpp"
#include "ipc/client.hpp"

namespace vdft::cli {

// A client of the daemon when one answers; nothing is started. A daemon that does not
// respond counts as none here.
std::optional<ipc::Client> daemonClient();
// The same, but a daemon that holds its connections open without answering (stopped, hung)
// is an error ("the background daemon is not responding") instead of no daemon.
Result<std::optional<ipc::Client>> findDaemon();
// The daemon's sessions by session ID; empty when no daemon runs or listing fails. A daemon
// that does not respond is an error ("the background daemon is not responding"): what it
// runs is not known, which is not the same as nothing.
Result<SessionMap> runningSessionsMap();

}  // namespace vdft::cli

namespace vdft::cli {

// Tells the daemon to re-read the credentials, starting (or refreshing) it first; silent.
void pokeDaemonReload();

struct StopTiming {
  std::chrono::milliseconds pollEvery{100};   // asks whether the old daemon's process has ended
  std::chrono::milliseconds exitWait{15'000};  // ... for at most this long
  // After a hand-over, how long its successor is given to answer (at least exitWait): as long
  // as a predecessor waits for its successor's report.
  std::chrono::milliseconds successorWait{15'000};
};

// What stopping a daemon needs from the outside world; unset members use the real ones.
struct StopDeps {
  std::function<Result<std::optional<ipc::Client>>()> find;  // findDaemon
  std::function<bool(int pid)> exited;               // platform::processExited
  std::function<bool()> ping;                        // ipc::ping, for a daemon of unknown pid
  std::function<bool()> lockHeld;                    // daemon::daemonLockHeld of the user's directory
  StopTiming timing;
};

struct StopOutcome {
  bool found = false;   // a daemon answered and was told to shut down
  bool exited = false;  // ... and its process had ended before the wait ran out
  int pid = 0;          // its process id (0 when daemon.json did not say)
  // A daemon holds its connections without answering: nothing could be asked of it.
  std::optional<Error> unreachable{};
  // The daemon asked had handed over and ended, and its successor did not answer in time.
  bool successorSilent = false;
};

// Sends "shutdown" to a running daemon and waits (bounded) until its process has ended, so
// that its tunnels are closed and its leases given back when this returns. A daemon that
// does not respond is neither found nor stopped: `unreachable` says so. While none answers
// but the daemon lock is held (one going away, its successor perhaps about to start, or one
// still starting), it waits (within the same bound) for one to answer. A daemon that answers
// that it is handing over is waited for to end, then its successor (within a bound of its
// own, `successorWait`); one that never answers is reported (`successorSilent`, not exited).
StopOutcome shutdownDaemonAndWait(const StopDeps& deps = {});
// The text for a daemon still running when the wait ran out.
std::string stillStoppingText(const StopOutcome& o, const StopTiming& timing = {});

// Shuts a running daemon down (which stops its tunnels) and waits for it to end; silent.
StopOutcome stopDaemonQuietly();
// What logout says when the daemon's tunnels could not be stopped because it does not respond.
std::string tunnelsNotStoppedText(const Error& unreachable);

}  // namespace vdft::cli
