#include "daemon/self_update.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "daemon/lifecycle.hpp"
#include "platform/executable.hpp"
#include "platform/stoppable_process.hpp"
#include "update/release.hpp"

namespace vdft::daemon {

SelfUpdateTiming selfUpdateTiming() {
  SelfUpdateTiming t;
  if (!config::DevMode()) return t;
  const char* v = std::getenv("VDFT_UPDATE_CHECK_MS");
  if (v == nullptr) return t;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end != v && *end == '\0' && ms > 0) {
    t.firstCheck = std::chrono::milliseconds(ms);
    t.every = std::chrono::milliseconds(ms);
  }
  return t;
}

std::string attemptPath(const std::string& dir) { return joinPath(dir, "update_attempt.json"); }

bool recentlyAttempted(const std::string& dir, const std::string& version, std::int64_t now,
                       std::int64_t retryAfterSeconds) {
  auto text = readFile(attemptPath(dir));
  if (!text) return false;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return false;
  std::string v;
  std::int64_t at = 0;
  if (!readMember(*j, "version", v) || !readMember(*j, "at", at)) return false;
  if (v != version) return false;
  // Compared without subtracting the stored time: one near the 64-bit minimum would overflow.
  return at > now - retryAfterSeconds;
}

void recordAttempt(const std::string& dir, const std::string& version, std::int64_t now) {
  OrderedJson j{{"version", version}, {"at", now}};
  (void)mkdirAll(dir, 0700);
  (void)writeFileAtomic(attemptPath(dir), jsonIndent(j) + "\n", 0600);
}

Status runCollectingOutput(const std::string& exe, const std::vector<std::string>& args, std::string& output,
                           Signal& stop) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::runProcessUntil(argv, stop);
  if (!r) return fail(r.error());
  output += r->result.output;
  if (r->stopped) return fail(Error("stopped", "stopping"));
  if (r->result.signal != 0) return fail(fmt::format("signal: {}", r->result.signal));
  if (r->result.exitCode == 0) return {};
  return fail(fmt::format("exit status {}", r->result.exitCode));
}

Status runCollectingOutput(const std::string& exe, const std::vector<std::string>& args, std::string& output) {
  Signal never;
  return runCollectingOutput(exe, args, output, never);
}

namespace {

SelfUpdateDeps withDefaults(Manager& m, SelfUpdateDeps d) {
  if (d.dir.empty()) d.dir = config::Dir();
  if (!d.autoUpdate) d.autoUpdate = [] { return config::LoadSettings().AutoUpdate; };
  if (!d.latestVersion) {
    d.latestVersion = [] { return api::CheckVersion(config::APIBase(), config::APISecondary()); };
  }
  if (!d.executable) d.executable = [] { return platform::runningExecutable(); };
  if (!d.run) {
    d.run = [](const std::string& exe, const std::vector<std::string>& args, std::string& output, Signal& stop) {
      return runCollectingOutput(exe, args, output, stop);
    };
  }
  if (!d.spawnHandoff) {
    d.spawnHandoff = [dir = d.dir](const std::string& exe, const std::string& key) {
      SpawnOptions so;
      so.executable = exe;
      so.dir = dir;
      return daemon::spawnHandoff(key, so);
    };
  }
  if (!d.resumeSet) d.resumeSet = [&m] { return m.resumeSet(); };
  if (!d.restorePrevious) d.restorePrevious = [](const std::string& exe) { return update::restorePreviousBinary(exe); };
  if (!d.now) d.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  if (!d.packageOwner) d.packageOwner = update::currentPackageOwner;
  return d;
}

bool updatesDisabled(const std::string& version) { return version.empty() || version == "dev" || config::IsContainer(); }

}  // namespace

bool maybeSelfUpdate(Manager& m, const std::string& version, const std::function<void()>& shutdown,
                     const SelfUpdateDeps& given) {
  SelfUpdateDeps d = withDefaults(m, given);
  Signal& stop = m.stopUpdate();
  // Every step looks first: once a stop was asked, nothing more is started.
  auto stopping = [&] { return m.stopping(); };
  // 1.
  if (stopping() || !d.autoUpdate() || d.packageOwner()) return false;
  // 2.
  auto latest = d.latestVersion();
  if (!latest) {
    logf("auto-update: version check failed: {}", latest.error().message());
    return false;
  }
  if (latest->empty() || !api::IsNewerVersion(*latest, version)) return false;
  if (recentlyAttempted(d.dir, *latest, d.now(), d.timing.retryAfterSeconds)) return false;
  // 3. Found before the swap, the path the update replaces and a hand-over runs: afterwards
  // this process's own file is the ".old" on Windows, and unnamed on Linux, where the kernel
  // calls it "<path> (deleted)".
  auto exe = d.executable();
  if (!exe || stopping()) return false;
  // One hand-over at a time, claimed before the update swaps the executable that a remote
  // restart would start its successor from.
  HandoverClaim claim(m.handover());
  if (!claim.held()) {
    if (!stopping()) logf("auto-update: {}; v{} waits for the next check", handoverBusy().message(), *latest);
    return false;
  }
  // 4.
  logf("auto-update: v{} available, updating from v{}", *latest, version);
  recordAttempt(d.dir, *latest, d.now());
  // 5. A stop ends the update child instead of waiting for it.
  std::string output;
  if (auto st = d.run(*exe, {"update", "--from-daemon"}, output, stop); !st) {
    if (st.error().is("stopping") || stopping()) {
      // Asked to end, the update removes what it left; killed after its grace, it may not have.
      (void)removeFile(*exe + ".new");
      logLine("auto-update: stopped with the daemon");
      return false;
    }
    logf("auto-update: failed: {} — {}", st.error().message(), trim(output));
    return false;
  }
  // 6.
  std::string versionOut;
  auto st = d.run(*exe, {"version"}, versionOut, stop);
  if (stopping()) return false;
  if (!st || versionOut.find(*latest) == std::string::npos) {
    logf("auto-update: new binary verification failed ({}) — keeping current daemon",
         st ? std::string() : st.error().message());
    return false;
  }
  // 7.
  if (auto w = m.saveHandoverResume(d.dir, d.resumeSet()); !w) {
    logf("auto-update: could not save resume set: {}", w.error().message());
    return false;
  }
  // 8. The successor, proven before this daemon lets go.
  int successor = 0;
  HandoverSpawn spawn = [&](const std::string& key) {
    auto pid = d.spawnHandoff(*exe, key);
    if (pid) successor = *pid;
    return pid;
  };
  if (auto h = handOver(m, d.dir, spawn, d.handover); !h) {
    if (h.error().is("spawn")) {
      logf("auto-update: could not start replacement daemon: {}", h.error().message());
    } else if (h.error().is("stopping")) {
      logLine("auto-update: stopped with the daemon; no hand-over");
    } else {
      logf("auto-update: hand-over to v{} failed: {} — keeping current daemon", *latest, h.error().message());
    }
    m.abandonHandoverResume(d.dir);
    // The new program never reported as a daemon: it is not left on disk for the next
    // command, which would replace this daemon by it. The executable this daemon runs goes
    // back in its place, and the attempt record keeps the release waiting its day.
    if (h.error().is("spawn") || h.error().is("no_report")) {
      // A called-off successor may still run from the new file, which cannot be replaced
      // under it on Windows: it is given a moment to end (it gives up on seeing the call-off).
      if (!awaitProcessEnd(successor, d.handover.calledOffExit, d.handover.poll))
        logf("auto-update: the replacement daemon (pid {}) has not ended yet", successor);
      if (auto r = d.restorePrevious(*exe); r) {
        logf("auto-update: put v{} back in place of v{}", version, *latest);
      } else {
        logf("auto-update: could not put v{} back in place of v{}: {}", version, *latest, r.error().message());
      }
    }
    return false;
  }
  // 9. The leases go to the successor at shutdown (unless a stop still overtakes this).
  logf("auto-update: restarting into v{}", *latest);
  // Should the successor end before this daemon has let go, the previous program goes back.
  m.handover().onSuccessorGone([restore = d.restorePrevious, exe = *exe, version, next = *latest] {
    if (auto r = restore(exe); r) {
      logf("auto-update: put v{} back in place of v{}", version, next);
    } else {
      logf("auto-update: could not put v{} back in place of v{}: {}", version, next, r.error().message());
    }
  });
  claim.keep();
  shutdown();
  return true;
}

void selfUpdateLoop(Manager& m, const std::string& version, const std::function<void()>& shutdown,
                    const SelfUpdateDeps& deps) {
  if (updatesDisabled(version)) return;
  auto owner = deps.packageOwner ? deps.packageOwner() : update::currentPackageOwner();
  if (owner) {
    logf("auto-update: off, the package manager ({}) owns this vdft; update with '{}'", owner->manager,
         owner->updateCommand);
    return;
  }
  Signal& stop = m.stopUpdate();
  api::CancelScope cancel(&stop);  // the version check ends with the daemon
  if (stop.waitFor(deps.timing.firstCheck)) return;
  for (;;) {
    maybeSelfUpdate(m, version, shutdown, deps);
    if (stop.waitFor(deps.timing.every)) return;
  }
}

}  // namespace vdft::daemon
