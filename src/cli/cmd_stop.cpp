// The `stop` command: stop running sessions in the daemon.
#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"

namespace vdft::cli {

Status runStop(const Args& args) {
  bool all = false;
  std::vector<std::string> selectors;
  for (const auto& a : args) {
    if (a == "--all" || a == "-a") all = true;
    else if (!a.empty() && a[0] == '-') continue;
    else selectors.push_back(a);
  }
  // A usage error whether or not a daemon runs, as ps, stats and logs refuse theirs.
  if (!all && selectors.empty()) return fail("specify a session id/name/# or --all (see 'vdft ps')");
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& client = *found;
  if (!client) {
    out() << "No background daemon — nothing to stop.\n";
    return {};
  }
  if (!all) {
    auto r = resolveSessionSelectors(*client, selectors);
    if (!r) return fail(r.error());
    selectors = *r;
  }
  ipc::StopArgs stop{selectors, all};
  ipc::StopResult res;
  if (auto st = client->doData("stop", stop, res); !st) return fail(daemonRequestError(st.error()));
  out() << "\n";
  if (!res.stopped.empty())
    printCentered(okStyle.Render(fmt::format("Stopped {} session(s): ", res.stopped.size())) +
                  textStyle.Render(terminalText(join(res.stopped, ", "))));
  else
    printCentered(dimStyle.Render("No matching sessions."));
  out() << "\n";
  return {};
}

}  // namespace vdft::cli
