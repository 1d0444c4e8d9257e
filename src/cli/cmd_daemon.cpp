// The `daemon` command: run the daemon (in the foreground or under the logon supervisor),
// and stop, health-check or show the running one.
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/format.hpp"
#include "cli/daemon_control.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/json_output.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "daemon/handover.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/remote.hpp"
#include "daemon/self_update.hpp"
#include "ipc/client.hpp"

namespace vdft::cli {

namespace {

struct DaemonArgs {
  std::string sub;
  bool handoff = false;
  bool scheduled = false;
  std::string handoffKey;  // from a predecessor handing over to this daemon
};

DaemonArgs parseDaemonArgs(const Args& args) {
  DaemonArgs d;
  bool haveSub = false;
  for (const auto& a : args) {
    if (!a.empty() && a[0] == '-') {
      if (a == "--handoff") d.handoff = true;
      if (a == "--scheduled") d.scheduled = true;
      if (a.starts_with(daemon::kHandoffKeyFlag)) d.handoffKey = a.substr(daemon::kHandoffKeyFlag.size());
      continue;  // other flags ("--detached" from the spawner among them) change nothing here
    }
    if (!haveSub) {
      d.sub = a;
      haveSub = true;
    }
  }
  return d;
}

Status daemonStop() {
  auto o = shutdownDaemonAndWait();
  // One that holds its connections without answering is not "not running".
  if (o.unreachable) return fail(*o.unreachable);
  if (!o.found) {
    out() << "Daemon not running.\n";
    return {};
  }
  // Not "stopped" while it still runs: a connect now would race its lease release.
  if (!o.exited) return fail(stillStoppingText(o));
  out() << "Daemon stopped.\n";
  return {};
}

Status daemonStatusJson() {
  // A daemon that does not respond is not reported as not running.
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& c = *found;
  std::optional<ipc::StatusInfo> status;
  if (c) {
    ipc::StatusInfo st;
    if (auto r = c->doData("status", st); !r) return r;
    status = st;
  }
  printJson(daemonStatusDocument(status, Version(), static_cast<std::int64_t>(std::time(nullptr))));
  return {};
}

Status daemonStatus() {
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& c = *found;
  out() << "\n";
  if (!c) {
    printCentered(dimStyle.Render("● Daemon not running"));
    out() << "\n";
    return {};
  }
  auto read = readDaemonStatus(*c);
  if (!read) return fail(read.error());
  const ipc::StatusInfo& st = *read;
  const std::string version = terminalText(st.version);
  printCentered(okStyle.Render("● Daemon running") + dimStyle.Render(fmt::format("   pid {} · v{}", st.pid, version)));
  printCentered(dimStyle.Render(fmt::format("CLI v{}  ·  daemon v{}", Version(), version)));
  auto rel = compareDaemonVersion(Version(), st.version);
  if (rel == VersionRelation::cliNewer) printCentered(warnStyle.Render("an update is pending; Veldrift will refresh automatically when needed"));
  if (rel == VersionRelation::daemonNewer) printCentered(warnStyle.Render("Veldrift was updated; close and reopen this window before continuing"));
  auto up = std::chrono::seconds(std::max<std::int64_t>(0, std::time(nullptr) - st.startedAt));
  printCentered(dimStyle.Render("uptime ") + textStyle.Render(goDuration(up)) + dimStyle.Render("  ·  ") +
                textStyle.Render(fmt::format("{} session(s)", st.sessions)) + dimStyle.Render("  ·  heartbeat ") +
                (st.heartbeat ? okStyle.Render("on") : dimStyle.Render("off")));
  if (!st.heartbeatError.empty()) {
    printCentered(warnStyle.Render("heartbeat unhealthy: " + terminalText(st.heartbeatError)));
    printCentered(dimStyle.Render("device may show as offline on the dashboard - see daemon.log"));
  }
  if (!st.stoppedReason.empty()) printCentered(warnStyle.Render("last stop: " + terminalText(st.stoppedReason)));
  if (!st.metricsAddress.empty()) {
    printCentered(dimStyle.Render("metrics ") + textStyle.Render("http://" + terminalText(st.metricsAddress) + "/metrics") +
                  dimStyle.Render("  ·  readiness ") + textStyle.Render("/ready"));
  } else if (!st.metricsError.empty()) {
    printCentered(warnStyle.Render("metrics endpoint not listening: " + terminalText(st.metricsError)));
  } else if (st.metricsReported) {  // an older daemon says nothing about it: no line
    printCentered(dimStyle.Render("metrics off"));
  }
  out() << "\n";
  return {};
}

}  // namespace

Status runDaemon(const Args& args) {
  DaemonArgs d = parseDaemonArgs(args);
  if (d.sub.empty() || d.sub == "run" || d.sub == "start") {
    // Both forms run the heartbeat, lease and remote-command loops and keep themselves
    // current through the self-update loop.
    auto runWithLoops = [key = d.handoffKey](const std::string& version, bool handoff) {
      daemon::RunOptions opts = daemon::daemonRunOptions(version);
      if (handoff) opts.handoffKey = key;
      opts.loops.selfUpdate = [version](daemon::Manager& m, const std::function<void()>& shutdown) {
        daemon::selfUpdateLoop(m, version, shutdown);
      };
      return daemon::run(version, handoff, std::move(opts));
    };
    if (d.scheduled) {
      static Signal background;  // never fires: the logon task runs until the session ends
      return daemon::supervise(background, Version(), daemon::DaemonTiming{}.superviseInterval,
                               [] { return ipc::ping().has_value(); }, runWithLoops);
    }
    return runWithLoops(Version(), d.handoff);
  }
  if (d.sub == "stop") return daemonStop();
  if (d.sub == "health") {
    if (ipc::ping()) {
      out() << "healthy\n";
      return {};
    }
    return fail("daemon is not responding");
  }
  if (d.sub == "status") return wantsJson(args) ? daemonStatusJson() : daemonStatus();
  if (d.sub == "restart") return daemonRestart();
  return fail(fmt::format("unknown daemon subcommand: {} (try status, restart, stop, health)", d.sub));
}

}  // namespace vdft::cli
