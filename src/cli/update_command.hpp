// `vdft update` and the update notice: the pieces the dashboard and the daemon's
// self-update reuse, and the seams their tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "update/ownership.hpp"
#include "update/release.hpp"

namespace vdft::cli {

// The outside world of one update; unset members use the real ones.
struct UpdateEnv {
  std::string version;  // the running version; "" = Version()
  std::function<Result<std::string>()> latestVersion;      // CheckVersion on the configured API
  std::function<Result<std::string>()> currentExecutable;  // this executable, links resolved
  // Runs after the version check and after an install (not with --from-daemon); receives the
  // version the daemon should run and the executable to start it from.
  std::function<void(const std::string& target, const std::string& executable)> restartDaemon;
  // The package manager that owns this executable (nullopt: vdft updates itself).
  std::function<std::optional<update::PackageOwner>()> packageOwner;
  // Told the version an install put in place; unset: noteInstalledVersion.
  std::function<void(const std::string& version)> installed;
  update::Timing timing;
};

// Returns whether the executable was replaced.
Result<bool> runUpdateWithOutcome(const Args& args, const UpdateEnv& env = {});
Status runUpdate(const Args& args);

// Brings a running daemon onto `target`, started from `executable` ("" = this process's).
// Prints what happens; never fails the update.
void restartDaemonAfterUpdate(const std::string& target, const std::string& executable = "");

// The version an update in this process installed ("" when none did). This process still
// runs the old version, but the notice after the command (the dashboard's update, say)
// must not offer what was just installed.
void noteInstalledVersion(std::string version);
std::string installedVersion();

// The update notice. The stamp is "last_update_check" in the configuration directory.
std::string lastCheckPath();
bool shouldCheckUpdate();
void saveLastCheckTime();

struct NoticeEnv {
  std::string version;  // "" = Version()
  std::string stampPath;  // "" = lastCheckPath()
  std::function<Result<std::string>()> latestVersion;
  std::function<std::int64_t()> now;  // Unix seconds
  std::function<std::optional<update::PackageOwner>()> packageOwner;  // as UpdateEnv's
  // Where the notice goes and whether a person reads it there; unset: standard error and
  // whether standard error is a terminal. Without a terminal there is no check at all.
  std::ostream* err = nullptr;
  std::function<bool()> errIsTerminal;
  std::function<bool()> noColor;  // unset: NO_COLOR is set to something
  // The version an update in this process installed ("" = none); unset: installedVersion().
  std::function<std::string()> installedVersion;
};
bool shouldCheckUpdateAt(const std::string& stampPath, std::int64_t now);
void checkAndNotifyUpdateWith(const NoticeEnv& env);

}  // namespace vdft::cli
