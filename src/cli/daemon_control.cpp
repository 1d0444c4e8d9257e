#include "cli/daemon_control.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/daemon_link.hpp"
#include "cli/selectors.hpp"
#include "cli/terminal_text.hpp"
#include "daemon/lifecycle.hpp"
#include "platform/process.hpp"

namespace vdft::cli {

VersionRelation compareDaemonVersion(std::string_view cli, std::string_view daemon) {
  if (cli.empty() || daemon.empty() || cli == "dev" || daemon == "dev") return VersionRelation::unknown;
  if (api::IsNewerVersion(cli, daemon)) return VersionRelation::cliNewer;
  if (api::IsNewerVersion(daemon, cli)) return VersionRelation::daemonNewer;
  return VersionRelation::same;
}

bool elevatedThroughSudo() {
#ifdef _WIN32
  return false;
#else
  const char* sudoUser = std::getenv("SUDO_USER");
  return ::geteuid() == 0 && sudoUser != nullptr && *sudoUser != '\0';
#endif
}

Result<ipc::StatusInfo> readDaemonStatus(const ipc::Client& client) {
  ipc::StatusInfo st;
  if (auto r = client.doData("status", st); !r) return fail(r.error());
  // Whatever answers on the daemon's address is shown and compared by its version: only a
  // version this program could have been built with is believed ("" is an unknown one).
  if (!st.version.empty() && st.version != "dev" && !api::isReleaseVersion(st.version))
    return fail("the background daemon reported an invalid version; run 'vdft daemon stop' and try again");
  return st;
}

daemon::SpawnOptions refreshSpawnOptions(std::string executable, std::chrono::milliseconds within) {
  daemon::SpawnOptions so;
  so.executable = std::move(executable);
  // The whole wait is the caller's bound, whether the daemon started answers at once or first
  // waits for the lock.
  so.timing.readyWait = within;
  so.timing.handoffWait = std::chrono::milliseconds{0};
  return so;
}

Result<RestartResult> restartDaemonPreservingSessions(const ipc::Client& client, const RestartDeps& deps) {
  auto ping = deps.ping ? deps.ping : [] { return ipc::ping().has_value(); };
  auto ensureRunning = deps.ensureRunning ? deps.ensureRunning : [](std::chrono::milliseconds within) {
    return daemon::ensureRunning(refreshSpawnOptions({}, within));
  };
  auto dial = deps.dial ? deps.dial : [] { return ipc::Client::dial(); };

  ipc::ListResult list;
  if (auto r = client.doData("list", list); !r)
    return fail(Error::wrap("could not prepare the running tunnels", r.error()));

  // What the old daemon still had to resume stays on disk for the new one.
  const bool stopped = client.doRequest("shutdown", ipc::ShutdownArgs{.keepPending = true}).has_value();
  // From here on the tunnels listed are stopped: a failure must not leave that unsaid.
  auto lost = [&](Error e) {
    if (!stopped || list.sessions.empty()) return e;
    std::vector<std::string> labels;
    for (const auto& s : list.sessions) labels.push_back(s.label);
    return Error::withCause(fmt::format("{}; its tunnels were stopped: {} (start them again with 'vdft connect')",
                                        e.message(), join(labels, ", ")),
                            e);
  };
  const std::string closing = "Veldrift did not finish closing in time; close any other Veldrift window and try again";
  auto deadline = std::chrono::steady_clock::now() + deps.timing.closeWait;
  while (ping()) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(lost(Error(closing)));
    std::this_thread::sleep_for(deps.timing.pollEvery);
  }
  // Gone means its process has ended too: until then it still holds the daemon lock, and the
  // new daemon would only wait for it.
  const int pid = client.info().pid;
  auto exited = deps.exited ? deps.exited : [](int p) { return platform::processExited(p); };
  deadline = std::chrono::steady_clock::now() + deps.timing.refreshWait;
  while (pid > 0 && !exited(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(lost(Error(closing)));
    std::this_thread::sleep_for(deps.timing.pollEvery);
  }
  // The new daemon has what is left of the same bound.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                             deps.timing.pollEvery);
  if (auto st = ensureRunning(left); !st) return fail(lost(Error::wrap("could not start Veldrift again", st.error())));
  auto fresh = dial();
  if (!fresh) return fail(lost(Error::wrap("could not reconnect to Veldrift", fresh.error())));

  RestartResult res;
  for (const auto& s : list.sessions) {
    ipc::StartArgs args;
    args.selectors = {s.id};
    args.localHost = sessionLocalHost(s);
    ipc::StartResult started;
    if (auto r = fresh->doData("start", args, started); !r) {
      res.errors.push_back(s.label + ": " + r.error().message());
      continue;
    }
    for (const auto& e : started.errors) res.errors.push_back(s.label + ": " + e);
    res.started += static_cast<int>(started.started.size());
  }
  return res;
}

namespace {

struct Resolved {
  std::string version;
  std::function<Result<ipc::StatusInfo>(const ipc::Client&)> readStatus;
  std::function<Result<RestartResult>(const ipc::Client&)> restart;
  std::function<Result<ipc::Client>()> dial;
  std::function<Result<std::optional<ipc::Client>>()> find;
  std::function<bool()> elevated;
};

Resolved resolve(const DaemonControl& c) {
  Resolved r;
  r.version = c.version.empty() ? Version() : c.version;
  r.readStatus = c.readStatus ? c.readStatus : [](const ipc::Client& cl) { return readDaemonStatus(cl); };
  r.restart = c.restart ? c.restart : [](const ipc::Client& cl) { return restartDaemonPreservingSessions(cl); };
  r.dial = c.dial ? c.dial : [] { return ipc::Client::dial(); };
  r.find = c.find ? c.find : [] { return findDaemon(); };
  r.elevated = c.elevated ? c.elevated : [] { return elevatedThroughSudo(); };
  return r;
}

void printRestartOutcome(const RestartResult& res) {
  out() << "✓\n";
  for (const auto& e : res.errors) out() << "  ✗ " << terminalLines(e) << "\n";
  if (res.started > 0) out() << fmt::format("Reconnected {} session(s).\n", res.started);
}

}  // namespace

Result<ipc::Client> synchronizeDaemon(const ipc::Client& client, const DaemonControl& ctl) {
  Resolved c = resolve(ctl);
  auto st = c.readStatus(client);
  if (!st) return fail(Error::wrap("could not check the Veldrift background service", st.error()));
  switch (compareDaemonVersion(c.version, st->version)) {
    case VersionRelation::unknown:
    case VersionRelation::same:
      return client;
    case VersionRelation::daemonNewer:
      return fail("Veldrift was updated while this window was open; close and reopen it, then try again");
    case VersionRelation::cliNewer:
      break;
  }
  // A daemon restarted from here would run with the administrator's rights.
  if (c.elevated())
    return fail("close this administrator session and run Veldrift again from your normal user account");

  out() << fmt::format("Refreshing Veldrift in the background (v{} -> v{})... ", terminalText(st->version), c.version);
  out().flush();
  auto res = c.restart(client);
  if (!res) {
    out() << "✗\n";
    return fail(Error::wrap("could not refresh Veldrift in the background", res.error()));
  }
  printRestartOutcome(*res);

  auto fresh = c.dial();
  if (!fresh) return fail(Error::wrap("could not reconnect to Veldrift after the refresh", fresh.error()));
  auto now = c.readStatus(*fresh);
  if (!now) return fail(Error::wrap("could not verify Veldrift after the refresh", now.error()));
  if (compareDaemonVersion(c.version, now->version) != VersionRelation::same)
    return fail("Veldrift did not finish refreshing; close and reopen it, then try again");
  return *fresh;
}

Result<ipc::Client> ensureDaemon() {
  if (auto st = daemon::ensureRunning(); !st) {
    return fail(Error::withCause("could not start Veldrift in the background: " + st.error().message(), st.error(),
                                 std::string(kCodeDaemonStart)));
  }
  auto client = ipc::Client::dial();
  if (!client) return fail(Error::wrap("could not connect to Veldrift in the background", client.error()));
  return synchronizeDaemon(*client);
}

Status daemonRestart(const DaemonControl& ctl) {
  Resolved c = resolve(ctl);
  // One that holds its connections without answering is not "not running".
  auto found = c.find();
  if (!found) return fail(found.error());
  auto& client = *found;
  if (!client) {
    out() << "Daemon not running.\n";
    return {};
  }
  auto st = c.readStatus(*client);
  if (!st) return fail(Error::wrap("could not check the Veldrift background service", st.error()));
  if (compareDaemonVersion(c.version, st->version) == VersionRelation::daemonNewer)
    return fail(
        "Veldrift was updated while this window was open; close and reopen it before restarting the background "
        "service");
  out() << fmt::format("Restarting daemon (v{} -> v{})... ", terminalText(st->version), c.version);
  out().flush();
  auto res = c.restart(*client);
  if (!res) {
    out() << "✗\n";
    return fail(res.error());
  }
  printRestartOutcome(*res);
  return {};
}

}  // namespace vdft::cli
