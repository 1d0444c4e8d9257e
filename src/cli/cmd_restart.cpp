// The `restart` command: stop running sessions and start them again with their local host.
#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/connect.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/selectors.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"

namespace vdft::cli {

Status runRestart(const Args& args) {
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& client = *found;
  if (!client) return fail("no background daemon — nothing to restart");
  bool all = false;
  std::vector<std::string> selectors;
  for (const auto& a : args) {
    if (a == "--all" || a == "-a") all = true;
    else if (!a.empty() && a[0] == '-') continue;
    else selectors.push_back(a);
  }
  if (!all && selectors.empty()) return fail("specify a session id/name/# or --all (see 'vdft ps')");

  ipc::ListResult list;
  if (auto st = client->doData("list", list); !st) return fail(daemonRequestError(st.error()));
  if (list.sessions.empty()) return fail("no running sessions (start one with 'vdft connect')");

  std::vector<ipc::SessionInfo> targets;
  if (all) {
    targets = list.sessions;
  } else {
    auto r = resolveSessionSelectors(*client, selectors);
    if (!r) return fail(r.error());
    for (const auto& s : list.sessions) {
      for (const auto& sel : *r) {
        if (sessionMatches(s, sel)) {
          targets.push_back(s);
          break;
        }
      }
    }
  }
  if (targets.empty()) return fail("no matching sessions (see 'vdft ps')");

  ipc::StopArgs stop;
  for (const auto& t : targets) stop.ids.push_back(t.id);
  if (auto st = client->doRequest("stop", stop); !st) return fail(daemonRequestError(st.error()));

  std::vector<ipc::SessionInfo> started;
  std::vector<std::string> errors;
  for (const auto& t : targets) {
    ipc::StartArgs start;
    start.selectors = {t.id};
    start.localHost = sessionLocalHost(t);
    ipc::StartResult res;
    if (auto st = client->doData("start", start, res); !st) {
      errors.push_back(daemonRequestError(st.error()).message());
      continue;
    }
    started.insert(started.end(), res.started.begin(), res.started.end());
    errors.insert(errors.end(), res.errors.begin(), res.errors.end());
  }

  out() << "\n";
  if (!started.empty()) {
    for (const auto& s : started) printStartedSession(s);
    for (const auto& e : errors) printCentered(errStyle.Render("  ✗ " + terminalLines(e)));
    out() << "\n";
    printCentered(okStyle.Render(fmt::format("Restarted {} session(s).", started.size())));
    out() << "\n";
    return {};
  }
  if (!errors.empty()) return fail(join(errors, "; "));
  printCentered(dimStyle.Render("No sessions restarted."));
  out() << "\n";
  return {};
}

}  // namespace vdft::cli
