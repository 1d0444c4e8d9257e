// The daemon process: start-up and shutdown order, the IPC dispatcher, the front end's
// on-demand start of a detached daemon, the logon task's supervisor, and the resume file
// and boot auto-connect that bring tunnels back after a restart or at logon.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "daemon/manager.hpp"
#include "daemon/metrics_server.hpp"
#include "ipc/records.hpp"
#include "ipc/server.hpp"
#include "ipc/timing.hpp"
#include "platform/file_lock.hpp"

namespace vdft::daemon {

struct DaemonTiming {
  using ms = std::chrono::milliseconds;
  ms handoffPoll{200};         // a successor asks whether its predecessor still answers
  ms handoffWait{15'000};      // ... for at most this long
  // A successor that has reported waits for the daemon lock as long as its predecessor's
  // process lives (the committed one, else the one daemon.json names), up to this outer bound.
  ms handoffPredecessorWait{120'000};
  ms readyPoll{150};           // the front end asks whether the daemon it spawned answers
  ms readyWait{5'000};         // ... for at most this long
  ms superviseInterval{1'000}; // the supervisor's pause between checks
  ms bootstrapFirst{5'000};    // credential bootstrap retries: first delay
  ms bootstrapMax{30'000};     // ... doubling up to this
  ms bootstrapRepeatLog{600'000};  // the same bootstrap error is logged again after this
};

// The production values; in DevMode VDFT_HANDOFF_WAIT_MS (a positive number of
// milliseconds) replaces handoffWait, so that tests need not sit through it.
DaemonTiming daemonTiming();

// Background loops that later parts of the daemon plug in; each runs on a thread of its own
// and must return once the manager's stopUpdate() fires. `shutdown` requests the daemon's
// shutdown (safe from any thread, any number of times).
struct DaemonLoops {
  std::function<void(Manager& m, const std::function<void()>& shutdown)> selfUpdate;
  std::function<void(Manager& m)> lease;
  std::function<void(Manager& m, const std::function<void()>& shutdown)> remote;  // after booting
};

struct RunOptions {
  std::string dir;         // configuration directory; "" = the user's
  std::string handoffKey;  // a hand-over successor's key from its predecessor ("" = none)
  std::string executable;  // for the ".old" clean-up; "" = this process's executable
  ManagerOptions manager;
  DaemonLoops loops;
  DaemonTiming timing = daemonTiming();
  ipc::Timing ipc;
  // The metrics endpoint's bounds, when the `metrics` setting turns it on.
  MetricsTiming metricsTiming = daemon::metricsTiming();
  MetricsLimits metricsLimits{};
  // Takes the daemon lock (unset: platform::FileLock::tryLock).
  std::function<Result<std::optional<platform::FileLock>>(const std::string& path)> tryLock;
};

// Runs a daemon in the calling thread until it shuts down. Fails for a refused start
// ("daemon already running", "hand-over called off: ...", "start ipc server: ...") or an
// unexpected end of serving. The daemon lock (daemonLockPath) is held from the start until
// everything of the daemon has ended: sessions, loops and their requests. A start meeting a
// holder that answers is refused at once; one that does not answer (still starting, or
// shutting down), and a hand-over successor's predecessor, are waited for up to the hand-over
// wait; a successor that has reported waits while its predecessor's process lives (up to
// handoffPredecessorWait), whether or not that one has committed yet. Where the file system has no locks, one log line says so and the
// start relies on the IPC check alone, as daemons before the lock did.
Status run(const std::string& version, bool handoff, RunOptions options = {});

// The IPC handler: one request mapped onto the manager.
Result<ipc::Response> dispatch(Manager& m, const std::function<void()>& shutdown, const ipc::Request& req,
                               const ipc::SendLine& send, Signal& clientGone);

// No error for a requested shutdown; otherwise "ipc server stopped unexpectedly[: cause]".
Status classifyServeResult(const Status& serveResult, bool shutdownRequested);

struct SpawnOptions {
  std::string executable{};  // "" = this process's executable
  std::string dir{};         // configuration directory; "" = the user's
  DaemonTiming timing = daemonTiming();
  ipc::Timing ipc{};
};

// Starts the executable with `args` in a new session, detached from this process, with its
// output appended to "daemon.log" (mode 0600). The parent does not wait for it. Returns the
// new process's id.
Result<int> spawnDaemonProcess(const std::vector<std::string>& args, const SpawnOptions& options = {});
Status spawnDetached(const SpawnOptions& options = {});
// `vdft daemon --detached --handoff --handoff-key=<key>`: a successor that reports to this
// daemon before it takes over (handover.hpp).
Result<int> spawnHandoff(const std::string& key, const SpawnOptions& options = {});
// Makes sure a daemon answers, spawning a detached one when none does.
Status ensureRunning(const SpawnOptions& options = {});

using PingFn = std::function<bool()>;
using RunFn = std::function<Status(const std::string& version, bool handoff)>;
// Keeps a daemon running: runs one in-process whenever none answers, retries after a
// failure, and returns once a daemon it ran shut down on request or `ctx` fires.
Status supervise(Signal& ctx, const std::string& version, std::chrono::milliseconds interval, const PingFn& ping,
                 const RunFn& runFn);
// The logon task's form: a background context, the 1-second interval, Ping and run.
Status Supervise(const std::string& version);

// "resume.json": the tunnels a predecessor asks its successor to start again, each with the
// local host it ran on: [{"tunnel_id": ..., "local_host": ...}] ("local_host" left out when
// empty; bare id strings, as earlier daemons wrote them, are read too).
std::string resumePath(const std::string& dir);
// Mode 0600; an empty list removes the file.
Status writeResume(const std::string& dir, const std::vector<ResumeEntry>& entries);
// A missing or unparsable file reads as empty.
std::vector<ResumeEntry> readResume(const std::string& dir);
void clearResume(const std::string& dir);
// Reads the file and makes the first attempt to start its tunnels (one start per local
// host). The file lives on, listing what did not start, until every tunnel in it has started
// or is no longer enabled. True when nothing is left to do.
bool resumeConnect(Manager& m, const std::string& dir);
// One more attempt over what is still pending; true when nothing is left. With `lastLines`,
// log lines equal to that earlier attempt's are not written again.
bool resumeOnce(Manager& m, const std::string& dir, std::vector<std::string>* lastLines = nullptr);
// Attempts again by the bootstrap rules (first delay doubling up to the maximum) until
// nothing is left or the manager's stopUpdate fires.
void retryResume(Manager& m, const std::string& dir, const DaemonTiming& timing);
// Starts the boot selection, but only in the workspace it was configured for (pinning it
// on first use).
void autoConnectBoot(Manager& m);

// Start-up credential load with back-off; returns once it succeeded or `stop` fired.
bool retryUntilSuccess(Signal& stop, std::chrono::milliseconds initial, std::chrono::milliseconds max,
                       const std::function<Status()>& attempt, const std::function<void(const Error&)>& report);
void retryHeartbeatBootstrap(Manager& m, const DaemonTiming& timing);

}  // namespace vdft::daemon
