#include "cli/daemon_link.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/format.hpp"
#include "cli/daemon_control.hpp"
#include "config/paths.hpp"
#include "daemon/handover.hpp"
#include "platform/process.hpp"

namespace vdft::cli {

std::optional<ipc::Client> daemonClient() {
  auto c = findDaemon();
  if (!c) return std::nullopt;
  return *c;
}

Result<std::optional<ipc::Client>> findDaemon() {
  auto c = ipc::Client::dial();
  if (!c) return std::optional<ipc::Client>();
  auto st = c->doRequest("ping");
  if (!st && st.error().is("not_responding")) return fail(st.error());
  if (!st) return std::optional<ipc::Client>();
  return std::optional<ipc::Client>(std::move(*c));
}

Result<SessionMap> runningSessionsMap() {
  SessionMap m;
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& c = *found;
  if (!c) return m;
  ipc::ListResult list;
  if (auto st = c->doData("list", list); !st) {
    if (st.error().is("not_responding")) return fail(st.error());
    return m;
  }
  for (auto& s : list.sessions) m.emplace(s.id, s);
  return m;
}

}  // namespace vdft::cli

namespace vdft::cli {

void pokeDaemonReload() {
  // Starts the daemon when none runs, so it comes up with the new credentials.
  if (auto c = ensureDaemon()) (void)c->doRequest("reload");
}

StopOutcome shutdownDaemonAndWait(const StopDeps& deps) {
  auto find = deps.find ? deps.find : [] { return findDaemon(); };
  auto exited = deps.exited ? deps.exited : [](int pid) { return platform::processExited(pid); };
  auto ping = deps.ping ? deps.ping : [] { return ipc::ping().has_value(); };
  auto lockHeld = deps.lockHeld ? deps.lockHeld : [] { return daemon::daemonLockHeld(config::Dir()); };
  StopOutcome o;
  const auto deadline = std::chrono::steady_clock::now() + deps.timing.exitWait;
  // A daemon that had already settled on handing over says so instead of stopping: its
  // successor is the one to stop, once it answers.
  for (int pass = 0;; ++pass) {
    o = StopOutcome{};
    auto found = find();
    // None answers, yet the daemon lock is held: one is going away (a hand-over's successor may
    // be about to start) or still starting. Waited for, so that a stop reaches what comes up.
    // After a hand-over the successor may not hold the lock yet: it is waited for too.
    while (found && !*found && (lockHeld() || pass > 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(deps.timing.pollEvery);
      found = find();
    }
    if (!found) {
      o.unreachable = found.error();
      return o;
    }
    auto& c = *found;
    if (!c) return o;
    o.found = true;
    o.pid = c->info().pid;
    // Otherwise its answer does not matter: a daemon that cannot answer is waited for all the same.
    auto answer = c->doRequest("shutdown");
    const bool handingOver = !answer && answer.error().message() == daemon::kHandingOverText;
    // The daemon answers before it has finished shutting down; only an ended process has
    // closed every tunnel and given its leases back. Without a pid, its silence is all we have.
    auto gone = [&] { return o.pid > 0 ? exited(o.pid) : !ping(); };
    const auto exitDeadline = std::chrono::steady_clock::now() + deps.timing.exitWait;
    while (!(o.exited = gone())) {
      if (std::chrono::steady_clock::now() >= exitDeadline) break;
      std::this_thread::sleep_for(deps.timing.pollEvery);
    }
    if (!handingOver || !o.exited || pass > 0) return o;
  }
}

std::string stillStoppingText(const StopOutcome& o, const StopTiming& timing) {
  // A bound below a second is still shown as what it is, never as "0s".
  const std::string after = goDuration(timing.exitWait);
  if (o.pid > 0) {
    return fmt::format("the background daemon (pid {}) was asked to stop but is still running after {}", o.pid, after);
  }
  return fmt::format("the background daemon was asked to stop but is still running after {}", after);
}

StopOutcome stopDaemonQuietly() { return shutdownDaemonAndWait(); }

std::string tunnelsNotStoppedText(const Error& unreachable) {
  return unreachable.message() + "; its tunnels could not be stopped (run 'vdft daemon stop' once it answers)";
}

}  // namespace vdft::cli
