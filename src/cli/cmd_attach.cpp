// The `attach` command: the live logs of one running session.
#include <fmt/format.h>

#include "cli/attach.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/session_targets.hpp"

namespace vdft::cli {

Status runAttach(const Args& args) {
  auto found = findDaemon();
  if (!found) return fail(found.error());
  auto& client = *found;
  if (!client) {
    out() << "No background daemon — nothing to attach to.\n";
    return {};
  }
  std::string target;
  bool haveTarget = false;
  for (const auto& a : args) {
    if (!a.empty() && a[0] == '-') continue;
    target = a;
    haveTarget = true;
    break;
  }
  ipc::ListResult list;
  if (auto st = client->doData("list", list); !st) return fail(daemonRequestError(st.error()));
  if (list.sessions.empty()) return fail("no running sessions (start one with 'vdft connect')");

  if (!haveTarget) {
    if (list.sessions.size() != 1) return fail("specify a session id/name/# (see 'vdft ps')");
    return attachSessions(*client, {list.sessions.front()});
  }
  auto resolved = resolveSessionSelectors(*client, {target});
  if (!resolved) return fail(resolved.error());
  const std::string& sel = resolved->front();
  for (const auto& s : list.sessions)
    if (sessionMatches(s, sel)) return attachSessions(*client, {s});
  return fail(fmt::format("no running session matches '{}' (see 'vdft ps')", target));
}

}  // namespace vdft::cli
