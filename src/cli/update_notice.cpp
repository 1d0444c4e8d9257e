// The update notice shown after commands (and after `vdft version`): at most one release
// check an hour, stamped in "last_update_check", written to standard error when that is a
// terminal.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include <fmt/color.h>
#include <fmt/format.h>

#include "api/client.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "cli/terminal_text.hpp"
#include "cli/update_command.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"
#include "platform/terminal.hpp"

namespace vdft::cli {

namespace {

constexpr std::int64_t kCheckEverySeconds = 3600;

std::mutex installedMu;
std::string installed;

// A packaged vdft is updated through its package manager, not by `vdft update`.
std::string updateCommandFor(const NoticeEnv& env) {
  auto owner = env.packageOwner ? env.packageOwner() : update::currentPackageOwner();
  return owner ? owner->updateCommand : "vdft update";
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

void saveStamp(const std::string& path, std::int64_t now) {
  (void)mkdirAll(dirName(path), 0700);
  (void)writeFile(path, std::to_string(now), 0600);
}

}  // namespace

void noteInstalledVersion(std::string version) {
  std::lock_guard lock(installedMu);
  installed = std::move(version);
}

std::string installedVersion() {
  std::lock_guard lock(installedMu);
  return installed;
}

std::string lastCheckPath() { return config::PathIn("last_update_check"); }

bool shouldCheckUpdateAt(const std::string& stampPath, std::int64_t now) {
  auto text = readFile(stampPath);
  if (!text) return true;
  std::string t = trim(*text);
  std::int64_t at = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return true;
  // Compared without subtracting the stamp: a stamp near the 64-bit minimum would overflow.
  return at < now - kCheckEverySeconds;
}

bool shouldCheckUpdate() { return shouldCheckUpdateAt(lastCheckPath(), unixNow()); }

void saveLastCheckTime() { saveStamp(lastCheckPath(), unixNow()); }

void checkAndNotifyUpdateWith(const NoticeEnv& env) {
  std::string version = env.version.empty() ? Version() : env.version;
  // After an update in this process the executable on disk is the installed version.
  const std::string installed = env.installedVersion ? env.installedVersion() : installedVersion();
  if (!installed.empty() && api::IsNewerVersion(installed, version)) version = installed;
  const std::string stamp = env.stampPath.empty() ? lastCheckPath() : env.stampPath;
  auto now = env.now ? env.now : unixNow;
  // The notice is for a person: standard output belongs to the command (scripts read it),
  // and without a terminal on standard error nobody would see it.
  const bool terminal = env.errIsTerminal ? env.errIsTerminal() : platform::isConsole(STDERR_FILENO);
  if (!terminal) return;
  if (version == "dev" || config::IsContainer() || !shouldCheckUpdateAt(stamp, now())) return;
  auto latest = env.latestVersion ? env.latestVersion() : api::CheckVersion(config::APIBase(), config::APISecondary());
  if (latest && !latest->empty() && api::IsNewerVersion(*latest, version)) {
    const char* nc = std::getenv("NO_COLOR");
    const bool plain = env.noColor ? env.noColor() : (nc != nullptr && *nc != '\0');
    const std::string label = plain ? std::string("Update available:")
                                    : fmt::format(fmt::fg(fmt::rgb(0x06B6D4)), "Update available:");
    std::ostream& o = env.err != nullptr ? *env.err : std::cerr;
    o << "\n"
      << fmt::format("  {} {} -> {}\n", label, version, terminalText(*latest))
      << fmt::format("  Run '{}' to update.\n", updateCommandFor(env))
      << "\n";
    o.flush();
  }
  saveStamp(stamp, now());
}

void checkAndNotifyUpdate() { checkAndNotifyUpdateWith({}); }

}  // namespace vdft::cli
