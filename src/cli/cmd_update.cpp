// The `update` command: check, download, verify, extract, swap the executable, then bring a
// running daemon onto the new version.
#include <filesystem>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/file.hpp"
#include "cli/daemon_control.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/terminal_text.hpp"
#include "cli/update_command.hpp"
#include "config/endpoints.hpp"
#include "daemon/lifecycle.hpp"
#include "platform/executable.hpp"
#include "platform/interrupt.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::cli {

namespace {

constexpr const char* kOk = "✓\n";
constexpr const char* kFailed = "✗\n";

// The image reference without its tag: the message names the ":latest" tag itself.
std::string containerRepository() {
  std::string ref(build::kContainerImage);
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) ref.resize(colon);
  return ref;
}

Result<std::string> realCurrentExecutable() {
  auto p = platform::runningExecutable();
  if (!p) return fail(p.error());
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*p, ec);
  if (ec) return fail(systemError("resolve " + *p, ec.value()));
  return resolved.string();
}

}  // namespace

void restartDaemonAfterUpdate(const std::string& target, const std::string& executable) {
  auto found = findDaemon();
  if (!found) {
    // Silent, it still runs the version it had: not "no daemon".
    out() << "\n" << terminalLines(found.error().message()) << "; it still runs the previous version.\n"
          << "Run 'vdft daemon restart' once it answers again.\n";
    return;
  }
  auto& client = *found;
  if (!client) return;
  auto st = readDaemonStatus(*client);
  if (!st) return;
  auto rel = compareDaemonVersion(target, st->version);
  if (rel == VersionRelation::unknown || rel == VersionRelation::same) return;
  out() << "\n";
  if (rel == VersionRelation::daemonNewer) {
    out() << "Veldrift was updated while this window was open.\n"
          << "Close and reopen it to finish using the new version.\n";
    return;
  }
  out() << fmt::format("Restarting Veldrift in the background (v{} -> v{})... ", terminalText(st->version),
                       terminalText(target));
  out().flush();
  RestartDeps deps;
  // This process's own file may be gone (replaced): start the daemon from the new one.
  if (!executable.empty()) {
    deps.ensureRunning = [executable](std::chrono::milliseconds within) {
      return daemon::ensureRunning(refreshSpawnOptions(executable, within));
    };
  }
  auto r = restartDaemonPreservingSessions(*client, deps);
  if (!r) {
    // The reason, and which tunnels were stopped on the way, if any.
    out() << kFailed << "Veldrift could not finish the update in the background.\n"
          << "  " << terminalLines(r.error().message()) << "\n"
          << "Close and reopen Veldrift, or run 'vdft daemon restart' to try again.\n";
    return;
  }
  out() << kOk;
  for (const auto& e : r->errors) out() << "  ✗ " << terminalLines(e) << "\n";
  if (r->started > 0) out() << fmt::format("Reconnected {} session(s).\n", r->started);
}

Result<bool> runUpdateWithOutcome(const Args& args, const UpdateEnv& env) {
  bool fromDaemon = false;
  for (const auto& a : args) {
    if (a == "--from-daemon") fromDaemon = true;
  }
  const std::string running = env.version.empty() ? Version() : env.version;
  auto latestVersion = env.latestVersion ? env.latestVersion
                                         : [] { return api::CheckVersion(config::APIBase(), config::APISecondary()); };
  auto currentExecutable = env.currentExecutable ? env.currentExecutable : realCurrentExecutable;
  auto restartDaemon = env.restartDaemon ? env.restartDaemon : restartDaemonAfterUpdate;
  auto packageOwner = env.packageOwner ? env.packageOwner : update::currentPackageOwner;
  auto& o = out();

  // 1.
  if (config::IsContainer()) {
    return fail("container images are immutable; update with 'docker pull " + containerRepository() +
                ":latest' and recreate the container");
  }

  // 2.
  o << "Checking for updates... " << std::flush;
  auto latest = latestVersion();
  if (!latest) {
    o << kFailed;
    return fail(Error::wrap("failed to check version", latest.error()));
  }
  if (latest->empty()) {
    o << kFailed;
    return fail("could not determine latest version");
  }

  // 3, 4.
  if (*latest == running || !api::IsNewerVersion(*latest, running)) {
    o << kOk;
    if (*latest == running) {
      o << fmt::format("Already on the latest version (v{}).\n", running);
    } else {
      o << fmt::format("You're already using Veldrift v{}. No update is needed.\n", running);
    }
    if (!fromDaemon) {
      auto exe = currentExecutable();
      restartDaemon(running, exe ? *exe : "");
    }
    return false;
  }

  // 5. The check itself succeeded: its progress line gets its mark like every other step.
  o << kOk << "\n" << fmt::format("Update available: v{} → v{}\n", running, terminalText(*latest)) << "\n";
  // The package manager's file: replacing it would leave the package database wrong and be
  // undone by the next package upgrade. Not an error: there is simply another way.
  if (auto owner = packageOwner()) {
    o << terminalLines(update::packagedUpdateText(*owner, *latest));
    return false;
  }

  // From here a stop (Ctrl+C, or the daemon that runs this update ending it) ends the update
  // before the executable is touched and leaves nothing behind: the work directory goes with
  // the error, and the swap cleans up its own ".new".
  Signal stopped;
  platform::InterruptWatch watch(stopped);
  auto stoppedHere = [&] { return stopped.fired(); };
  const Error stoppedError("update stopped", "stopping");

  // 6.
  const std::string asset = update::assetName(*latest);
  o << fmt::format("Downloading {}... ", terminalText(asset)) << std::flush;
  // What an update killed before it could clean up left behind goes first.
  (void)update::removeStaleWorkDirs();
  auto work = update::WorkDir::create();
  if (!work) return fail(Error::wrap("failed to create temp dir", work.error()));
  const std::string archive = joinPath(work->path(), asset);
  if (auto st = update::downloadFile(archive, update::assetURL(*latest), env.timing, &stopped); !st) {
    o << kFailed;
    if (stopped.fired()) return fail(stoppedError);
    return fail(Error::wrap("download failed", st.error()));
  }
  o << kOk;

  // 7. Only a verified archive is installed: a list that cannot be fetched or does not
  // name the asset stops the update as firmly as a wrong digest.
  o << "Verifying checksum... " << std::flush;
  const std::string list = joinPath(work->path(), "checksums.txt");
  if (auto st = update::downloadFile(list, update::checksumsURL(), env.timing, &stopped); !st) {
    o << kFailed;
    if (stopped.fired()) return fail(stoppedError);
    return fail(Error::wrap("checksum verification failed: could not fetch checksums", st.error()));
  }
  auto match = update::verifyChecksum(archive, asset, list);
  if (!match) {
    o << kFailed;
    return fail(Error::wrap("checksum verification failed", match.error()));
  }
  if (!*match) {
    o << kFailed;
    return fail("checksum mismatch — download may be corrupted");
  }
  o << kOk;

  if (stoppedHere()) return fail(stoppedError);
  // 8.
  o << "Extracting... " << std::flush;
  const std::string name = update::executableName();
  if (auto st = update::extractZip(archive, work->path(), name); !st) {
    o << kFailed;
    return fail(Error::wrap("extract failed", st.error()));
  }
  o << kOk;

  if (stoppedHere()) return fail(stoppedError);
  // 9. Once begun, the swap is finished: it is quick, and leaves an executable either way.
  o << "Installing... " << std::flush;
  auto exe = currentExecutable();
  if (!exe) {
    o << kFailed;
    return fail(Error::wrap("could not locate current binary", exe.error()));
  }
  // A daemon's own update keeps the previous executable: the daemon puts it back when the new
  // one cannot take over from it.
  if (auto st = update::replaceBinary(*exe, joinPath(work->path(), name), /*keepPrevious=*/fromDaemon); !st) {
    o << kFailed;
    return fail(Error::wrap("install failed", st.error()));
  }
  o << kOk;
  if (env.installed) {
    env.installed(*latest);
  } else {
    noteInstalledVersion(*latest);
  }

  // 10.
  o << "\n" << fmt::format("Updated to vdft v{}\n", terminalText(*latest));
  if (!fromDaemon) restartDaemon(*latest, *exe);
  return true;
}

Status runUpdate(const Args& args) {
  auto r = runUpdateWithOutcome(args);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace vdft::cli
