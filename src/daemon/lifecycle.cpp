// Run: the daemon's start-up and shutdown order, and the IPC dispatcher.
#include "daemon/lifecycle.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include <unistd.h>

#include "api/client.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "daemon/handover.hpp"
#include "base/log.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "daemon/fd_limit.hpp"
#include "daemon/metrics_endpoint.hpp"
#include "daemon/os_signals.hpp"
#include "daemon/notifier.hpp"
#include "daemon/session_runners.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "platform/file_lock.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "update/release.hpp"

namespace vdft::daemon {

namespace {

template <class Rec>
Result<ipc::Response> withData(const Rec& rec) {
  ipc::Response r;
  r.ok = true;
  try {
    r.data = ipc::encodeRecord(rec);
  } catch (const std::exception& e) {
    return fail(std::string("encode result: ") + e.what());
  }
  return r;
}

ipc::Response okResponse() {
  ipc::Response r;
  r.ok = true;
  return r;
}

}  // namespace

Result<ipc::Response> dispatch(Manager& m, const std::function<void()>& shutdown, const ipc::Request& req,
                               const ipc::SendLine& send, Signal& clientGone) {
  // A start or reload still waiting for the service when the daemon stops gives up, so the
  // shutdown never waits for it (lease releases go out all the same).
  api::CancelScope cancel(&m.stopUpdate());
  const std::string& cmd = req.cmd;
  if (cmd == "ping") return okResponse();
  if (cmd == "list") return withData(ipc::ListResult{m.list()});
  if (cmd == "status") return withData(m.status());
  if (cmd == "start") {
    ipc::StartArgs a;
    if (auto st = ipc::decodeRecord(req.args, a); !st) return fail(st.error());
    auto r = m.start(a.selectors, a.all, a.localHost);
    if (!r) return fail(r.error());
    return withData(ipc::StartResult{std::move(r->started), std::move(r->errors)});
  }
  if (cmd == "stop") {
    ipc::StopArgs a;
    if (!req.args.empty()) {
      if (auto st = ipc::decodeRecord(req.args, a); !st) return fail(st.error());
    }
    // Once the daemon has settled on a hand-over, its successor runs the tunnels on: a stop
    // here could not keep them stopped.
    if (m.handover().handedOver()) return fail(std::string(kHandingOverText) + "; try again in a moment");
    auto stopped = m.stopAsked(a.ids, a.all).stopped;
    // Settled while this stop ran: the successor's file is written again so that it holds.
    // The successor reads it only after this request has ended (run() joins it first).
    if (m.handover().handedOver()) m.rewriteHandoverResume(m.handover().dir());
    return withData(ipc::StopResult{std::move(stopped)});
  }
  if (cmd == "logs") {
    ipc::LogsArgs a;
    if (auto st = ipc::decodeRecord(req.args, a); !st) return fail(st.error());
    if (auto st = m.streamLogs(a.id, a.follow, a.tail, send, clientGone); !st) return fail(st.error());
    return okResponse();
  }
  if (cmd == "reload") {
    if (auto st = m.reloadClient(); !st) return fail(st.error());
    return okResponse();
  }
  if (cmd == "shutdown") {
    // Sent without arguments by a user's stop (and by front ends that predate them); an
    // argument that cannot be read does not stand in the way of a stop either.
    ipc::ShutdownArgs a;
    if (!req.args.empty()) (void)ipc::decodeRecord(req.args, a);
    // First, so that no hand-over goes ahead from here on: a stop means stop. Too late for
    // that, the answer says so and the front end stops the successor.
    if (!m.askStop()) return fail(std::string(kHandingOverText));
    // A user's stop (`daemon stop`, logout, a workspace switch) ends what was still to be
    // resumed as well; a refresh keeps it on disk for the daemon that follows.
    if (!a.keepPending) (void)m.forgetResumePending({}, true);
    m.stopAll();
    // The daemon may only go once the answer is on its way: the server fires `clientGone`
    // after writing the final response (or when the client left), and tearing the server
    // down before that would cut the answer off.
    clientGone.subscribe(shutdown);
    return okResponse();
  }
  return fail("unknown command: " + cmd);
}

Status classifyServeResult(const Status& serveResult, bool shutdownRequested) {
  if (shutdownRequested) return {};
  if (!serveResult) return fail(Error::wrap("ipc server stopped unexpectedly", serveResult.error()));
  return fail("ipc server stopped unexpectedly");
}

bool retryUntilSuccess(Signal& stop, std::chrono::milliseconds initial, std::chrono::milliseconds max,
                       const std::function<Status()>& attempt, const std::function<void(const Error&)>& report) {
  auto delay = initial;
  while (!stop.fired()) {
    auto st = attempt();
    if (st) return true;
    if (report) report(st.error());
    if (stop.waitFor(delay)) return false;
    delay = std::min(delay * 2, max);
  }
  return false;
}

void retryHeartbeatBootstrap(Manager& m, const DaemonTiming& timing) {
  api::CancelScope cancel(&m.stopUpdate());
  std::string lastText;
  std::chrono::steady_clock::time_point lastAt{};
  retryUntilSuccess(
      m.stopUpdate(), timing.bootstrapFirst, timing.bootstrapMax, [&] { return m.reloadClient(); },
      [&](const Error& e) {
        auto now = std::chrono::steady_clock::now();
        if (e.message() == lastText && now - lastAt < timing.bootstrapRepeatLog) return;
        lastText = e.message();
        lastAt = now;
        logf("device heartbeat unavailable; retrying automatically: {}", e.message());
      });
}

DaemonTiming daemonTiming() {
  DaemonTiming t;
  if (!config::DevMode()) return t;
  const char* v = std::getenv("VDFT_HANDOFF_WAIT_MS");
  if (v == nullptr) return t;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end != v && *end == '\0' && ms > 0) t.handoffWait = std::chrono::milliseconds(ms);
  return t;
}

namespace {

using LockTry = std::function<Result<std::optional<platform::FileLock>>(const std::string&)>;

// Takes the daemon lock; std::nullopt where the file system has no locks (said once in the
// log). Held by a daemon that answers, a start is refused at once; held by one that does not
// answer (still starting, or going away after a shutdown), it is waited for up to the
// hand-over wait. A hand-over successor first reports to its predecessor and then waits
// whatever the predecessor answers, unless it calls the hand-over off; once the predecessor
// has committed, for as long as its process lives (its shutdown is bounded, but may take
// longer than the usual wait). Without a key (an older predecessor, or a hand-over started by
// hand) it only waits the usual bound.
Result<std::optional<platform::FileLock>> takeDaemonLock(const std::string& dir, bool handoff,
                                                                  const std::string& key, const DaemonTiming& timing,
                                                                  const std::function<bool()>& ping,
                                                                  const LockTry& tryLock) {
  (void)mkdirAll(dir, 0700);
  bool reported = false;
  if (handoff && !key.empty()) {
    auto owed = readResume(dir);
    if (auto st = reportHandoverReady(dir, key, static_cast<int>(::getpid()), owed.size()); !st)
      logf("hand-over: could not report to the running daemon: {}", st.error().message());
    else
      reported = true;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timing.handoffWait;
  const auto outer = started + std::max(timing.handoffWait, timing.handoffPredecessorWait);
  // The predecessor as its info file names it. Once reported, a successor waits while that
  // process lives: one frozen between the report and its commit must not find, when it
  // thaws and commits, a successor that gave up.
  int predecessor = 0;
  std::optional<std::chrono::steady_clock::time_point> committedOuter;
  if (handoff && !key.empty()) {
    if (auto info = ipc::readInfo(dir); info && info->pid > 0) predecessor = info->pid;
  }
  for (;;) {
    auto lock = tryLock(daemonLockPath(dir));
    if (!lock && lock.error().is(platform::kLocksUnsupported)) {
      logf("daemon lock: {}; this file system has no file locks, so only a daemon that answers keeps another out",
           lock.error().message());
      return std::optional<platform::FileLock>();
    }
    if (!lock) return fail(Error::wrap("daemon lock", lock.error()));
    // Called off, or (since this one waits while its predecessor lives) overtaken by a later
    // hand-over of the same predecessor, which removed this one's report.
    if (handoff && (handoverCalledOff(dir, key) || (reported && !handoverStillReported(dir, key))))
      return fail("hand-over called off: the running daemon stays");
    if (*lock) return std::move(*lock);
    const auto now = std::chrono::steady_clock::now();
    if (handoff) {
      auto pid = handoverCommittedBy(dir, key);
      // A predecessor that has committed is shutting down, which is bounded: it gets a full
      // bound from the commit, so one that committed late (it was frozen) is not given up on.
      if (pid && !committedOuter && !platform::processExited(*pid))
        committedOuter = now + std::max(timing.handoffWait, timing.handoffPredecessorWait);
      if (!pid && predecessor > 0) pid = predecessor;
      const auto bound = committedOuter ? *committedOuter : outer;
      if (pid && !platform::processExited(*pid)) {
        if (now < bound) {
          std::this_thread::sleep_for(timing.handoffPoll);
          continue;
        }
        logf("hand-over: the previous daemon (pid {}) still holds the daemon lock after {}; giving up", *pid,
             goDuration(outer - started));
        return fail("daemon already running");
      }
    }
    if (now >= deadline) return fail("daemon already running");
    if (!handoff && ping()) return fail("daemon already running");
    std::this_thread::sleep_for(timing.handoffPoll);
  }
}

}  // namespace

Status run(const std::string& version, bool handoff, RunOptions opts) {
  const std::string dir = opts.dir.empty() ? config::Dir() : opts.dir;
  auto ping = [&] { return ipc::ping(dir, opts.ipc).has_value(); };

  // 1. One daemon per configuration directory: the lock, held until this daemon has let go
  // of its tunnels; a hand-over successor waits for its predecessor to give it up, and so
  // does any start while the holder does not answer.
  LockTry tryLock = opts.tryLock ? opts.tryLock : [](const std::string& p) {
    return platform::FileLock::tryLock(p);
  };
  auto held = takeDaemonLock(dir, handoff, opts.handoffKey, opts.timing, ping, tryLock);
  if (!held) return fail(held.error());
  std::optional<platform::FileLock> daemonLock(std::move(*held));
  if (handoff && !opts.handoffKey.empty()) clearHandoverFiles(dir);
  // A daemon of a version without the lock may still answer.
  if (ping()) {
    if (handoff) {
      auto deadline = std::chrono::steady_clock::now() + opts.timing.handoffWait;
      while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(opts.timing.handoffPoll);
        if (!ping()) break;
      }
    }
    if (ping()) return fail("daemon already running");
  }

  // 2. The executable an update replaced.
  std::string exe = opts.executable;
  if (exe.empty()) {
    if (auto p = platform::runningExecutable()) exe = *p;
  }
  if (!exe.empty()) (void)::unlink((exe + ".old").c_str());
  // ... and the work directory of an update child that was killed (SIGKILL leaves it).
  if (std::size_t n = update::removeStaleWorkDirs(); n > 0) logf("removed {} work folder(s) left by an update", n);

  // 3. Manager and the shutdown request. Real runners report tunnel events to the user.
  if (!opts.manager.notifier) opts.manager.notifier = userNotifier();
  if (!opts.manager.runners) opts.manager.runners = tunnelRunnerFactory(opts.manager.notifier, runnerTiming());
  Manager m(version, std::move(opts.manager));
  Signal shutdownRequest;
  std::function<void()> shutdown = [&shutdownRequest] { shutdownRequest.fire(); };

  // 4. IPC server.
  auto server = ipc::Server::create(
      dir, version,
      [&](const ipc::Request& req, const ipc::SendLine& send, Signal& gone) {
        return dispatch(m, shutdown, req, send, gone);
      },
      opts.ipc);
  if (!server) return fail(Error::wrap("start ipc server", server.error()));
  ipc::Server& srv = **server;

  // 5. Heartbeat bootstrap.
  std::jthread bootstrap([&] { retryHeartbeatBootstrap(m, opts.timing); });

  // 6. Interrupt and terminate.
  OsSignals signals;

  // 7. Watcher: the first of serving ended, a shutdown request, or a signal.
  Signal served;
  Signal anyEvent;
  std::atomic<bool> requested{false};
  auto wake = [&anyEvent] { anyEvent.fire(); };
  auto s1 = served.subscribe(wake);
  auto s2 = shutdownRequest.subscribe(wake);
  auto s3 = signals.received().subscribe(wake);
  std::jthread watcher([&] {
    anyEvent.wait();
    // A signal is the user's stop: it wins over a hand-over under way.
    if (signals.received().fired()) m.askStop();
    if (shutdownRequest.fired() || signals.received().fired()) {
      requested = true;
      srv.close();
    }
  });

  // 8. A detached daemon appends to daemon.log: keep it bounded.
  (void)rotateStandardErrorAt(ipc::logPath(dir));
  logf("vdft daemon v{} started (pid {})", version, static_cast<int>(::getpid()));
  // Before any tunnel starts: every relayed connection and flow holds a descriptor.
  if (std::string line = raiseFdLimit(); !line.empty()) logLine(line);
  // The metrics endpoint, when the settings ask for it; one that cannot listen is logged
  // and the daemon goes on without it.
  std::unique_ptr<MetricsServer> metrics =
      startMetricsEndpoint(m, config::LoadSettings(), opts.metricsTiming, opts.metricsLimits);

  // 9. Boot: resume, then boot auto-connect. Resumed tunnels that did not come up are
  // retried afterwards, without holding up the remote-command loop.
  Signal booted;
  std::jthread boot([&] {
    // A stop ends the requests of a start under way: the shutdown waits for this task.
    api::CancelScope cancel(&m.stopUpdate());
    bool resumed = resumeConnect(m, dir);
    autoConnectBoot(m);
    booted.fire();
    if (!resumed) retryResume(m, dir, opts.timing);
  });

  // 10-12. Background loops.
  std::vector<std::jthread> loops;
  if (opts.loops.selfUpdate) loops.emplace_back([&] { opts.loops.selfUpdate(m, shutdown); });
  if (opts.loops.lease) loops.emplace_back([&] { opts.loops.lease(m); });
  if (opts.loops.remote) {
    loops.emplace_back([&] {
      booted.wait();
      if (!m.stopUpdate().fired()) opts.loops.remote(m, shutdown);
    });
  }

  // 13. Serve until the listener closes.
  Status serveResult = srv.serve();

  // Shutdown. Probes see the daemon go at once, not once its tunnels have stopped.
  served.fire();
  metrics.reset();
  signals.stop();
  bool wasRequested = requested.load();
  m.stopUpdate().fire();
  bootstrap.join();
  m.stopHeartbeat();
  // The one decision about a hand-over: it stands unless a stop overtook it. The successor
  // runs the leases on; without one they go back to the service with the sessions.
  bool calledOff = false;
  if (m.handover().settle(&calledOff)) {
    m.detachAllLeases();
    // What runs now is what goes over: a tunnel stopped while the successor was being
    // proven stays stopped.
    m.rewriteHandoverResume(m.handover().dir());
  } else if (calledOff) {
    m.abandonHandoverResume(m.handover().dir());
    if (m.handover().successorGone()) {
      // Too late to keep serving: the tunnels stop and their leases go back, and the
      // release that did not take over is not left in place for the next start.
      logLine("hand-over called off: the replacement daemon has ended; its tunnels stop with this daemon");
      m.handover().runSuccessorGone();
    } else {
      logLine("hand-over called off: a stop was asked");
    }
  }
  m.closeForShutdown();
  m.stopAll();
  srv.close();
  boot.join();
  // The remote loop waits for booting; once booted it ends on stopUpdate. Their requests
  // still out are cancelled (stopUpdate), so this is prompt.
  loops.clear();
  watcher.join();
  // Anything a late boot start brought up, and the stops and reloads of the heartbeat's.
  m.stopAll();
  m.waitBackgroundTasks();
  // The requests still being served (followers, a start giving up) end with the server:
  // destroying it cuts their connections and joins their threads.
  server->reset();
  // Nothing of this daemon runs any more, and nothing can start: let go. Not before, so
  // that no other daemon's loops ever run beside these (remote_results.json is theirs alone).
  daemonLock.reset();
  (void)s1;
  (void)s2;
  (void)s3;
  logLine("vdft daemon stopped");
  return classifyServeResult(serveResult, wasRequested);
}

}  // namespace vdft::daemon
