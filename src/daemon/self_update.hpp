// The daemon's self-update: now and then ask for the latest release, let `vdft update
// --from-daemon` replace the executable, check the new one, and hand over to a successor
// started from it that brings the same tunnels back with the same leases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "daemon/handover.hpp"
#include "daemon/manager.hpp"
#include "update/ownership.hpp"

namespace vdft::daemon {

struct SelfUpdateTiming {
  std::chrono::milliseconds firstCheck{std::chrono::minutes(10)};  // after the daemon started
  std::chrono::milliseconds every{std::chrono::hours(6)};          // between later checks
  std::int64_t retryAfterSeconds = 24 * 3600;  // a failed release is not tried again sooner
};

// The production timing; in DevMode VDFT_UPDATE_CHECK_MS (a positive number of
// milliseconds) replaces both the first wait and the period.
SelfUpdateTiming selfUpdateTiming();

// What a check needs from the outside world; unset members use the real ones.
struct SelfUpdateDeps {
  std::string dir;                                     // configuration directory; "" = the user's
  std::function<bool()> autoUpdate;                    // the `auto_update` setting, read per check
  std::function<Result<std::string>()> latestVersion;  // CheckVersion on the configured API
  std::function<Result<std::string>()> executable;     // this daemon's executable
  // Runs a program, collecting its combined output; ended when `stop` fires
  // (runCollectingOutput).
  std::function<Status(const std::string& exe, const std::vector<std::string>& args, std::string& output,
                       Signal& stop)>
      run;
  // Starts the successor from `exe` with the hand-over key; its pid (0 when unknown).
  std::function<Result<int>(const std::string& exe, const std::string& key)> spawnHandoff;
  std::function<std::vector<ResumeEntry>()> resumeSet;        // the manager's
  // Puts the previous executable ("<exe>.old") back (update::restorePreviousBinary).
  std::function<Status(const std::string& exe)> restorePrevious;
  std::function<std::int64_t()> now;                          // Unix seconds
  HandoverTiming handover{};                                  // how long the successor has to report
  // The package manager that owns this daemon's executable; nullopt: it updates itself.
  std::function<std::optional<update::PackageOwner>()> packageOwner;
  SelfUpdateTiming timing = selfUpdateTiming();
};

// "update_attempt.json" in `dir`.
std::string attemptPath(const std::string& dir);
// Whether `version` was attempted less than `retryAfterSeconds` before `now`.
bool recentlyAttempted(const std::string& dir, const std::string& version, std::int64_t now,
                       std::int64_t retryAfterSeconds = SelfUpdateTiming{}.retryAfterSeconds);
void recordAttempt(const std::string& dir, const std::string& version, std::int64_t now);

// One check and, when due, the update and the hand-over; never for a packaged executable.
// Every step looks at the manager's stop first, and the update child is ended when a stop
// comes while it runs. The hand-over goes ahead only once the successor has reported
// (handover.hpp); otherwise this daemon keeps its tunnels and the release waits its 24 hours.
// Returns true when it handed over (and requested this daemon's shutdown).
bool maybeSelfUpdate(Manager& m, const std::string& version, const std::function<void()>& shutdown,
                     const SelfUpdateDeps& deps = {});
// The loop started with the daemon; returns when the manager's stopUpdate fires, and at once
// (after one log line) when the package manager owns the executable.
void selfUpdateLoop(Manager& m, const std::string& version, const std::function<void()>& shutdown,
                    const SelfUpdateDeps& deps = {});

// Runs `exe args...` with standard input from the null device and waits; its standard output
// and error are collected in `output`. A non-zero exit is "exit status N"; a child ended
// because `stop` fired is "stopped" (coded "stopping").
Status runCollectingOutput(const std::string& exe, const std::vector<std::string>& args, std::string& output);
Status runCollectingOutput(const std::string& exe, const std::vector<std::string>& args, std::string& output,
                           Signal& stop);

}  // namespace vdft::daemon
