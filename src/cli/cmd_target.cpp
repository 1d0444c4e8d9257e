// The `target` command: a saved local host per tunnel.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/handlers.hpp"
#include "cli/selectors.hpp"
#include "cli/terminal_text.hpp"
#include "config/settings.hpp"
#include "tunnel/local_dialer.hpp"

namespace vdft::cli {

namespace {

// The trimmed ID cut to 8 characters: a prefix the selectors accept.
std::string shortID(const api::Tunnel& t) { return cutChars(trim(t.ID), 8); }

Result<api::Tunnel> resolveOneTargetTunnel(const std::string& selector) {
  auto client = getClient();
  if (!client) return fail(client.error());
  auto list = (*client)->ListTunnels();
  if (!list) return fail(list.error());
  auto resolved = resolveRowSelectors({selector}, list->Tunnels);
  auto matches = matchTunnels(list->Tunnels, resolved);
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1)
    return fail("tunnel selector " + goQuote(selector) + " is ambiguous; use a longer ID prefix or exact name");
  return fail("no tunnel matches " + goQuote(selector) + " (see 'vdft tunnels')");
}

void printApplyHint(const api::Tunnel& t) {
  out() << "If it is running, apply the change with 'vdft connect " << terminalText(shortID(t)) << " --detach'.\n";
}

Status targetList() {
  const config::Settings s = config::LoadSettings();
  if (s.LocalTargets.empty()) {
    out() << "No persistent local targets configured.\n"
          << "Set one with: vdft target set <tunnel> <hostname-or-private-ip>\n";
    return {};
  }
  // Names are a courtesy: without a session or the service, IDs are shown instead.
  std::map<std::string, std::string> names;
  if (auto client = getClient()) {
    if (auto list = (*client)->ListTunnels()) {
      for (const auto& t : list->Tunnels) names[t.ID] = tunnelDisplayName(t);
    }
  }
  auto shown = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() || it->second.empty() ? id : it->second;
  };
  std::vector<std::string> ids;
  for (const auto& [id, host] : s.LocalTargets) ids.push_back(id);
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const std::string& a, const std::string& b) { return toLower(shown(a)) < toLower(shown(b)); });
  for (const auto& id : ids)
    out() << fmt::format("{:<24}  {}\n", terminalText(shown(id)), terminalText(s.LocalTargets.at(id)));
  return {};
}

}  // namespace

Status runTarget(const Args& args) {
  std::string sub = args.empty() ? "" : toLower(trim(args[0]));
  if (sub.empty() || sub == "list" || sub == "ls") return targetList();
  if (sub == "set") {
    if (args.size() != 3) return fail("usage: vdft target set <tunnel> <hostname-or-private-ip>");
    if (auto s = tunnel::validateLocalHost(args[2]); !s) return fail(s.error());
    std::string host = trim(args[2]);
    if (host.empty()) return fail("target cannot be empty");
    auto t = resolveOneTargetTunnel(args[1]);
    if (!t) return fail(t.error());
    if (auto s = config::SetLocalTarget(t->ID, host); !s) return fail(s.error());
    out() << "Saved target for " << terminalText(tunnelDisplayName(*t)) << ": " << terminalText(host) << "\n";
    printApplyHint(*t);
    return {};
  }
  if (sub == "unset" || sub == "rm" || sub == "remove") {
    if (args.size() != 2) return fail("usage: vdft target unset <tunnel>");
    auto t = resolveOneTargetTunnel(args[1]);
    if (!t) return fail(t.error());
    if (auto s = config::UnsetLocalTarget(t->ID); !s) return fail(s.error());
    out() << "Removed saved target for " << terminalText(tunnelDisplayName(*t)) << ".\n";
    printApplyHint(*t);
    return {};
  }
  return fail("unknown target subcommand: " + sub + " (try list, set, unset)");
}

}  // namespace vdft::cli
