// The `connect` command: choose tunnels, start them in the daemon, then attach or return.

#include <fmt/format.h>

#include "api/authed_client.hpp"
#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/attach.hpp"
#include "cli/connect.hpp"
#include "cli/daemon_control.hpp"
#include "cli/handlers.hpp"
#include "cli/selectors.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/typed_number.hpp"
#include "cli/terminal_text.hpp"
#include "cli/views.hpp"
#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "tunnel/local_dialer.hpp"

namespace vdft::cli {

namespace {

constexpr const char* kLocalHostMissing = "--local-host requires a value (e.g. 192.168.100.11)";

// ensureDaemon's error as connect reports it: "could not start background daemon: <why>",
// with a failed start's reason once (not ensureDaemon's own prefix as well), and a daemon
// that does not respond as just that: nothing was started.
Error connectDaemonError(const Error& e) {
  if (e.code() == kCodeDaemonStart && e.cause() != nullptr) {
    if (e.cause()->is("not_responding")) return *e.cause();
    return Error::wrap("could not start background daemon", *e.cause());
  }
  return Error::wrap("could not start background daemon", e);
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Result<std::string> checkLocalHost(std::string_view raw) {
  std::string v = trim(raw);
  if (v.empty()) return fail(kLocalHostMissing);
  auto n = tunnel::normalizePreferred(v);
  if (!n) return fail(n.error());
  return *n;
}

}  // namespace

Result<ConnectArgs> parseConnectArgs(const Args& args) {
  ConnectArgs c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-a" || a == "--all") {
      c.all = true;
    } else if (a == "-d" || a == "--detach") {
      c.detach = true;
    } else if (a == "-s" || a == "--save") {
      c.save = true;
    } else if (a == "--local-host") {
      if (i + 1 >= args.size()) return fail(kLocalHostMissing);
      auto h = checkLocalHost(args[++i]);
      if (!h) return fail(h.error());
      c.localHost = *h;
    } else if (startsWith(a, "--local-host=")) {
      auto h = checkLocalHost(std::string_view(a).substr(13));
      if (!h) return fail(h.error());
      c.localHost = *h;
    } else if (!startsWith(a, "-")) {
      c.selectors.push_back(a);
    }
  }
  return c;
}

std::vector<api::Tunnel> selectionFromAnswer(std::string_view answer, const std::vector<api::Tunnel>& tunnels) {
  std::vector<api::Tunnel> chosen;
  std::string line = trim(answer);
  for (const auto& word : fields(line)) {
    auto typed = typedNumber(word);
    if (!typed) continue;
    if (inRange(*typed, 0, 0)) return tunnels;
    if (inRange(*typed, 1, static_cast<std::int64_t>(tunnels.size())))
      chosen.push_back(tunnels[static_cast<std::size_t>(typed->value - 1)]);
  }
  return chosen;
}

std::vector<api::Tunnel> interactiveSelect(const std::vector<api::Tunnel>& tunnels, const std::string& deviceID,
                                           const LineReader& input) {
  out() << "\n";
  printCentered(titleStyle.Render("Select tunnels to connect"));
  out() << "\n";
  printCentered("  " + accentStyle.Render("[0]") + "  " + textStyle.Render("All tunnels"));
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const api::Tunnel& t = tunnels[i];
    // A name is made safe before it is cut: one that tries to drive the terminal shows as
    // text and cannot clear or retitle the list it stands in.
    std::string name = t.Name.empty() ? cutBytes(terminalText(t.ID), 12) : cutBytes(terminalText(t.Name), 24);
    std::string line = "  " + accentStyle.Render(fmt::format("[{}]", i + 1)) + "  " + textStyle.Render(name) + "  " +
                       dimStyle.Render(fmt::format("({}, :{} → :{})", upper(terminalText(t.Protocol)), t.LocalPort.value,
                                                   t.RemotePort.value));
    if (t.RunningElsewhere(deviceID)) line += "  " + remoteStyle.Render("● running on another device");
    printCentered(line);
  }
  out() << "\n" << contentMargin() << accentStyle.Render("Enter numbers") << dimStyle.Render(" (e.g. 1 3): ");
  out().flush();
  std::string answer;
  (void)input(answer);  // the end of input counts as what was read so far
  return selectionFromAnswer(answer, tunnels);
}

LineReader rawStdinLineReader() {
  return [](std::string& line) {
    static Signal never;
    return readLineUnlessCancelled(0, line, never, std::chrono::milliseconds(500));
  };
}

void printStartedSession(const ipc::SessionInfo& s) {
  printCentered(okStyle.Render("  ✓ ") + textStyle.Render(terminalText(s.label)) + "  " +
                dimStyle.Render(upper(terminalText(s.protocol))) + "  " +
                textStyle.Render(formatLocalPorts(s.localHost, s.localPort, s.remotePort)));
}

Status runConnect(const Args& args) {
  auto creds = config::Load();
  if (!creds) return fail("not logged in - run 'vdft login' first");
  auto client = api::AuthedClient(*creds);
  explainWorkspaceCatalogError(*client);
  auto list = client->ListTunnels();
  if (!list) return fail(list.error());
  // The plan is stored on top of the file as it is now: the client may have refreshed the
  // token or settled the workspace while listing, and another process may have written too.
  // The boot selection below records the workspace from that same copy.
  std::string plan = list->PlanName;
  auto fresh = config::UpdateIfSameLogin(*creds, [&](config::Credentials& file) {
    if (plan.empty() || file.PlanName == plan) return false;
    file.PlanName = plan;
    return true;
  });
  if (fresh && fresh->has_value()) *creds = **fresh;

  std::vector<api::Tunnel> enabled;
  for (const auto& t : list->Tunnels)
    if (t.Status == "active") enabled.push_back(t);
  if (enabled.empty()) {
    printCentered(dimStyle.Render("No enabled tunnels found."));
    return {};
  }

  auto parsed = parseConnectArgs(args);
  if (!parsed) return fail(parsed.error());
  ConnectArgs& ca = *parsed;

  std::vector<std::string> ids;
  if (!ca.all) {
    std::vector<api::Tunnel> chosen;
    if (!ca.selectors.empty()) {
      chosen = matchTunnels(enabled, resolveRowSelectors(ca.selectors, list->Tunnels));
      if (chosen.empty()) {
        printCentered(dimStyle.Render("No matching enabled tunnels found."));
        return {};
      }
    } else {
      chosen = interactiveSelect(enabled, creds->DeviceID, rawStdinLineReader());
      if (chosen.empty()) {
        printCentered(dimStyle.Render("No tunnels selected."));
        return {};
      }
    }
    for (const auto& t : chosen) ids.push_back(t.ID);
  }

  auto daemon = ensureDaemon();
  if (!daemon) return fail(connectDaemonError(daemon.error()));

  out() << "\n";
  printCentered(textStyle.Render("Starting tunnel(s)…"));
  out() << "\n";
  out().flush();

  ipc::StartArgs start;
  start.selectors = ids;
  start.all = ca.all;
  start.localHost = ca.localHost;
  ipc::StartResult res;
  if (auto st = daemon->doData("start", start, res); !st) return fail(daemonRequestError(st.error()));

  if (res.started.empty()) {
    if (!res.errors.empty()) return fail(join(res.errors, "; "));
    printCentered(dimStyle.Render("No tunnels started."));
    return {};
  }

  if (ca.save) {
    config::Settings s = config::LoadSettings();
    s.BootWorkspaceID = creds->WorkspaceID;
    s.BootAll = ca.all;
    s.BootTunnels = ca.all ? std::vector<std::string>{} : ids;
    if (auto st = config::SaveSettings(s); !st)
      printCentered(warnStyle.Render("  (could not save boot selection: " + terminalLines(st.error().message()) + ")"));
    else
      printCentered(dimStyle.Render("  saved as boot selection — reconnects on daemon start"));
  }

  for (const auto& s : res.started) {
    printStartedSession(s);
    printCentered(dimStyle.Render("    address: ") +
                  accentStyle.Render(s.address.empty() ? fmt::format(":{}", s.remotePort) : terminalText(s.address)));
    if (s.experimental && s.mode == "nethernet") printCentered(warnStyle.Render("    NetherNet · Experimental"));
  }
  for (const auto& e : res.errors) printCentered(errStyle.Render("  ✗ " + terminalLines(e)));
  out() << "\n";

  if (!ca.detach) return attachSessions(*daemon, res.started);
  printCentered(dimStyle.Render(fmt::format("{} session(s) running in background.  ", res.started.size())) +
                accentStyle.Render("vdft ps") + dimStyle.Render(" · ") + accentStyle.Render("vdft stop"));
  return {};
}

}  // namespace vdft::cli
