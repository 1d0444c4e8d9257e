// The `workspace` command: list the account's workspaces or select one.
#include <fmt/format.h>

#include "api/authed_client.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/daemon_control.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/terminal_text.hpp"
#include "config/settings.hpp"

namespace vdft::cli {

Status runWorkspace(const Args& args) {
  auto creds = config::Load();
  if (!creds) return fail("not logged in - run 'vdft login' first");
  auto client = api::AuthedClient(*creds);
  // The one command that repairs a catalogue lacking the current workspace it names: list
  // it as the resolution would (no workspace header) and let the user choose from it.
  std::string unlisted;
  if (auto e = client->InitError(); e && creds->WorkspaceID.empty() && isWorkspaceCatalogError(*e)) {
    client->SetInitError(std::nullopt);
    unlisted = e->message();
  }
  auto list = client->ListWorkspaces();
  if (!list) return fail(list.error());
  // The client may have recorded the workspace it resolved; work on that copy.
  if (auto fresh = config::Load(); fresh && config::SameLogin(*fresh, *creds)) *creds = *fresh;

  if (args.empty()) {
    out() << "Workspaces:\n";
    for (const auto& w : list->Workspaces)
      out() << fmt::format("  {} {:<36} {} ({})\n", w.Key == creds->WorkspaceID ? "*" : " ", terminalText(w.Key),
                           terminalText(w.Name), terminalText(w.Role));
    if (!unlisted.empty()) {
      out() << fmt::format("\nNo workspace is selected: the service's {}.\n"
                           "Choose one with 'vdft workspace use <personal|team-id>'.\n",
                           terminalText(unlisted));
    }
    return {};
  }
  if (args.size() != 2 || args[0] != "use") return fail("usage: vdft workspace [use <personal|team-id>]");

  std::string wanted = trim(args[1]);
  std::string key;
  for (const auto& w : list->Workspaces) {
    if (equalFold(w.Key, wanted)) {
      key = w.Key;
      break;
    }
  }
  if (key.empty()) return fail(fmt::format("workspace {} is not available to this account", goQuote(wanted)));
  if (key == creds->WorkspaceID) {
    out() << fmt::format("Already using workspace {}.\n", terminalText(key));
    return {};
  }

  client->SetWorkspaceID(key);
  auto stats = client->GetStats();
  if (!stats) return fail(Error::wrap("check selected workspace", stats.error()));
  if (stats->Plan.Name.empty()) return fail("selected workspace returned no plan");

  // A daemon that does not respond keeps its tunnels whatever is asked of it: nothing is
  // changed then, rather than saying they were stopped.
  auto running = findDaemon();
  if (!running) return fail(running.error());

  config::Settings s = config::LoadSettings();
  if (s.BootWorkspaceID.empty() && (s.BootAll || !s.BootTunnels.empty())) {
    s.BootWorkspaceID = creds->WorkspaceID;
    if (auto st = config::SaveSettings(s); !st)
      return fail(Error::wrap("bind existing boot selection to current workspace", st.error()));
  }

  // Only a daemon that already runs has tunnels to stop; it is brought to this version first.
  std::optional<ipc::Client> daemon;
  if (*running) {
    auto c = ensureDaemon();
    if (!c) return fail(c.error());
    daemon = *c;
    ipc::StopArgs stop;
    stop.all = true;
    if (auto r = daemon->doRequest("stop", stop); !r)
      return fail(Error::wrap("stop running tunnels before switching workspace", r.error()));
  }

  // Only the workspace and its plan change, on top of the file as it is now (the daemon may
  // have refreshed the token while it stopped the tunnels).
  std::string plan = stats->Plan.Name;
  auto saved = config::UpdateIfSameLogin(*creds, [&](config::Credentials& file) {
    file.WorkspaceID = key;
    file.PlanName = plan;
    return true;
  });
  if (!saved) return fail(saved.error());
  if (!saved->has_value()) return fail("account changed while switching workspace; nothing was saved");

  if (daemon) {
    if (auto r = daemon->doRequest("reload"); !r) {
      (void)daemon->doRequest("shutdown");
      return fail(Error::wrap("workspace saved, but daemon reload failed; background daemon was stopped", r.error()));
    }
  }
  out() << fmt::format(
      "Using workspace {}. Running tunnels were stopped; run 'vdft connect' to start tunnels here.\n",
      terminalText(key));
  return {};
}

}  // namespace vdft::cli
