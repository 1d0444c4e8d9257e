// The `logs` command: a session's buffered log lines, optionally followed live.
#include <charconv>

#include <fmt/format.h>

#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "platform/interrupt.hpp"

namespace vdft::cli {

namespace {

constexpr int kDefaultTail = 100;

struct LogsOptions {
  bool follow = false;
  int tail = kDefaultTail;
  std::string target;
};

LogsOptions parseLogsArgs(const Args& args) {
  LogsOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--follow") {
      o.follow = true;
    } else if (a == "--tail") {
      if (i + 1 >= args.size()) continue;  // a trailing --tail is ignored
      const std::string& v = args[++i];    // consumed even when it is not a number
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size()) o.tail = n;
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
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& client = *found;
  if (!client) {
    out() << "No background daemon — no logs to show.\n";
    return {};
  }
  LogsOptions o = parseLogsArgs(args);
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
  if (!interrupted.fired() && !ipc::ping())
    return fail("the background daemon stopped; its tunnels are no longer running (see daemon.log)");
  return {};
}

}  // namespace vdft::cli
