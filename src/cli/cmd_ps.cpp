// The `ps` command: the sessions running in the background daemon.
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/json_output.hpp"
#include "cli/style.hpp"
#include "cli/views.hpp"

namespace vdft::cli {

Status renderPSOnce() {
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& c = *found;
  if (!c) {
    printCentered(dimStyle.Render("No background daemon — no running sessions."));
    printCentered(dimStyle.Render("Start one with ") + accentStyle.Render("vdft connect"));
    out() << "\n";
    return {};
  }
  ipc::ListResult list;
  if (auto st = c->doData("list", list); !st) return st;
  renderSessions(list.sessions);
  return {};
}

Status runPS(const Args& args) {
  // Checked whatever the output and whether or not a daemon runs: an interval out of range
  // is a mistake on any stream.
  auto interval = resolveInterval(args, std::chrono::seconds(2), "ps");
  if (!interval) return fail(interval.error());
  if (wantsJson(args)) {
    // One document, never the live view: a missing daemon is no sessions, as on screen; one
    // that does not respond is an error, as on screen.
    auto found = findDaemon();
    if (!found) return fail(found.error());
    auto& c = *found;
    if (!c) {
      printJson(sessionsDocument(false, {}));
      return {};
    }
    ipc::ListResult list;
    if (auto st = c->doData("list", list); !st) return st;
    printJson(sessionsDocument(true, list.sessions));
    return {};
  }
  if (liveEnabled(args)) return watchLoop(*interval, renderPSOnce);
  out() << "\n";
  return renderPSOnce();
}

}  // namespace vdft::cli
