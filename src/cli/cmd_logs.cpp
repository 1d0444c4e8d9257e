// The `logs` command: a session's buffered log lines, optionally followed live.
#include <limits>

#include <fmt/format.h>

#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/typed_number.hpp"
#include "cli/terminal_text.hpp"
#include "platform/interrupt.hpp"

namespace vdft::cli {

namespace {

// Prints a session's log lines from the daemon, either once or as a live follow. The target is
// reduced to a single session id, through the selector resolver or by being the sole running
// session, and a "logs" request then streams lines into a shared printer. Only the follow passes a
// signal that Ctrl+C fires, which lets the end tell an interrupt from a daemon that went away.
constexpr int kDefaultTail = 100;

struct LogsOptions {
  bool follow = false;
  int tail = kDefaultTail;
  std::string target;
};

Result<LogsOptions> parseLogsArgs(const Args& args) {
  LogsOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--follow") {
      o.follow = true;
    } else if (a == "--tail") {
      if (i + 1 >= args.size()) continue;  // a trailing --tail is ignored
      const std::string& v = args[++i];    // consumed even when it is not a number
      auto n = typedNumber(v);
      if (!n) continue;
      // The request carries a 32-bit count (0 and less: every buffered line); a number
      // beyond it is refused, never wrapped into another count.
      constexpr int kMin = std::numeric_limits<int>::min();
      constexpr int kMax = std::numeric_limits<int>::max();
      if (!inRange(*n, kMin, kMax)) {
        return fail(fmt::format("--tail {} is out of range ({} to {}; 0 or less shows every line); usage: vdft logs "
                                "<id> [--follow] [--tail <lines>]",
                                v, kMin, kMax));
      }
      o.tail = static_cast<int>(n->value);
    } else if (!a.empty() && a[0] == '-') {
      continue;
    } else {
      o.target = a;
    }
  }
  return o;
}

}  // namespace

Status runLogs(const Args& args) {
  // A bad argument is refused whether or not a daemon runs, as by ps, stats and stop.
  auto parsed = parseLogsArgs(args);
  if (!parsed) return fail(parsed.error());
  const LogsOptions& o = *parsed;
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& client = *found;
  if (!client) {
    out() << "No background daemon — no logs to show.\n";
    return {};
  }
  std::string id;
  if (!o.target.empty()) {
    auto r = resolveSessionSelectors(*client, {o.target});
    if (!r) return fail(r.error());
    id = r->front();
  } else {
    ipc::ListResult list;
    if (!client->doData("list", list) || list.sessions.size() != 1)
      return fail("specify a session id/name/# (see 'vdft ps')");
    id = list.sessions.front().id;
  }

  // One log line is one line on the terminal: a line break inside it shows as U+FFFD.
  auto print = [](const std::string& line) {
    out() << terminalText(line) << "\n";
    out().flush();
  };
  if (!o.follow) {
    auto st = client->stream("logs", ipc::LogsArgs{id, false, o.tail}, print);
    if (!st) return fail(daemonRequestError(st.error()));
    return {};
  }
  out() << "Streaming logs for " << dimStyle.Render(terminalText(id)) << " (Ctrl+C to stop)…\n";
  out().flush();
  Signal interrupted;
  platform::InterruptWatch watch(interrupted);
  auto st = client->stream("logs", ipc::LogsArgs{id, true, o.tail}, print, &interrupted);
  if (!st) return fail(daemonRequestError(st.error()));
  // A follow that ended without Ctrl+C: say so when it was the daemon that went away.
  if (interrupted.fired()) return {};
  if (auto alive = ipc::ping(); !alive) {
    if (alive.error().is("not_responding")) return fail(alive.error());
    return fail("the background daemon stopped; its tunnels are no longer running (see daemon.log)");
  }
  return {};
}

}  // namespace vdft::cli
