// The dashboard's prompt loop, its action table and the state it redraws from.
#include <cstdio>

#include <fmt/format.h>

#include "api/authed_client.hpp"
#include "api/client.hpp"
#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/attach.hpp"
#include "cli/daemon_control.hpp"
#include "cli/daemon_link.hpp"
#include "cli/dashboard.hpp"
#include "cli/handlers.hpp"
#include "cli/private_command.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "cli/update_command.hpp"

namespace vdft::cli {

void tuiState::refresh() {
  // Released at the end (after a new client took over what it could not save).
  std::shared_ptr<api::Client> previous = std::move(client);
  std::optional<config::Credentials> previousLogin = std::move(clientLogin);
  *this = tuiState{};
  auto loaded = config::Load();
  if (!loaded) return;
  creds = *loaded;
  if (previous && previousLogin && config::SameLogin(*previousLogin, *creds) && !previous->InitError() &&
      previous->WorkspaceID() == creds->WorkspaceID) {
    client = std::move(previous);
    clientLogin = std::move(previousLogin);
  } else {
    client = api::AuthedClient(*creds);
    clientLogin = creds;
    if (previous) client->TakeOverUnsaved(*previous);
  }
  explainWorkspaceCatalogError(*client);
  if (!creds->RefreshToken.empty()) (void)client->Refresh();
  auto list = client->ListTunnels();
  if (!list) {
    listErr = list.error();
    output = {"could not load tunnel data", list.error().message()};
    return;
  }
  tunnels = std::move(list->Tunnels);
  planName = list->PlanName;
  planID = list->PlanID;
  if (!planName.empty() && planName != creds->PlanName) {
    // The client may have saved a refreshed token or a workspace meanwhile (and another
    // process too): the plan is stored on top of the file as it is now.
    auto fresh = config::UpdateIfSameLogin(*creds, [&](config::Credentials& file) {
      file.PlanName = planName;
      return true;
    });
    if (fresh && fresh->has_value()) creds = **fresh;
    else creds->PlanName = planName;
  }
  if (auto s = client->GetStats()) stats = *s;
  sessions = runningSessionsMap();
}

std::vector<std::string> parseDashboardInput(std::string_view line) {
  std::vector<std::string> words;
  std::string w;
  for (char c : trim(line)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  if (!words.empty() && toLower(words.front()) == "vdft") words.erase(words.begin());
  return words;
}

namespace {

struct ActionEntry {
  std::vector<std::string_view> words;
  DashAction action;
  bool blankBeforePause;
};

const std::vector<ActionEntry>& actionTable() {
  static const std::vector<ActionEntry> table = {
      {{"?", "-h", "help", "--help"}, DashAction::help, false},
      {{"q", "quit", "exit"}, DashAction::quit, false},
      {{"r", "refresh", "ui", "cli", "home", "dashboard"}, DashAction::refresh, false},
      {{"-v", "version", "--version"}, DashAction::version, false},
      {{"ls", "list", "tunnels"}, DashAction::tunnels, true},
      {{"ps", "running", "sessions"}, DashAction::ps, false},
      {{"stats", "usage"}, DashAction::stats, false},
      {{"run", "start", "connect"}, DashAction::connect, true},
      {{"logs"}, DashAction::logs, true},
      {{"stop"}, DashAction::stop, true},
      {{"restart"}, DashAction::restart, true},
      {{"attach"}, DashAction::attach, true},
      {{"login"}, DashAction::login, false},
      {{"logout"}, DashAction::logout, false},
      {{"workspace"}, DashAction::workspace, false},
      {{"whoami", "status"}, DashAction::status, false},
      {{"cfg", "config"}, DashAction::config, true},
      {{"target"}, DashAction::target, true},
      {{"notify"}, DashAction::notify, false},
      {{"remote"}, DashAction::remote, true},
      {{"service"}, DashAction::service, false},
      {{"completion"}, DashAction::completion, true},
      {{"daemon"}, DashAction::daemon, true},
      {{"doctor"}, DashAction::doctor, false},
      {{"update"}, DashAction::update, true},
  };
  return table;
}

Args withArg(Args args, const char* extra) {
  args.emplace_back(extra);
  return args;
}

void clearScreen() {
  out() << kClearScreen;
  out().flush();
}

void printCommandError(std::string_view prefix, const Error& e) {
  out() << "\n";
  printCentered(errStyle.Render(std::string(prefix) + terminalLines(e.message())));
}

enum class Next { stay, leave };

// Runs one built-in action on a cleared screen, shows its error and waits for Enter.
Next runAction(DashAction a, const Args& rest, const tuiState& st, const LineReader& input) {
  if (a == DashAction::quit) {
    out() << "\n";
    return Next::leave;
  }
  if (a == DashAction::refresh) return Next::stay;
  clearScreen();
  Status result;
  bool blank = dashboardBlankBeforePause(a);
  switch (a) {
    case DashAction::help:
      if (rest.empty()) renderHelp();
      else result = printHelpFor(toLower(rest.front()));
      break;
    case DashAction::version: out() << "\nvdft v" << Version() << "\n"; break;
    case DashAction::tunnels: result = runTunnels(rest); break;
    case DashAction::ps: result = runPS(withArg(rest, "--once")); break;
    case DashAction::stats: result = runStats2(withArg(rest, "--once")); break;
    case DashAction::connect: result = runConnect(withArg(rest, "--detach")); break;
    case DashAction::logs: result = runLogs(rest); break;
    case DashAction::stop: result = runStop(rest); break;
    case DashAction::restart: result = runRestart(rest); break;
    case DashAction::attach: result = dashboardAttach(rest); break;
    case DashAction::login:
      if (auto s = runLogin(rest); !s) {
        printCommandError("✗ Login failed: ", s.error());
        waitForEnter(input);
        return Next::stay;
      }
      break;
    case DashAction::logout:
      out() << "\n";
      result = runLogout(rest);
      if (result) printCentered(okStyle.Render("✓ Logged out"));
      break;
    case DashAction::workspace: result = runWorkspace(rest); break;
    case DashAction::status: renderStatusScreen(st); break;
    case DashAction::config: result = runConfig(rest); break;
    case DashAction::target: result = runTarget(rest); break;
    case DashAction::notify: result = runNotify(rest); break;
    case DashAction::remote: result = runRemote(rest); break;
    case DashAction::service: result = runService(rest); break;
    case DashAction::completion: result = runCompletion(rest); break;
    case DashAction::daemon: result = runDaemon(rest.empty() ? Args{"status"} : rest); break;
    case DashAction::doctor: result = runDoctor(rest); break;
    case DashAction::update: {
      auto replaced = runUpdateWithOutcome(rest);
      if (replaced && *replaced) {
        out() << "\n";
        printCentered(okStyle.Render("✓ Update installed"));
        printCentered(dimStyle.Render("Press Enter to close this dashboard, then open Veldrift again."));
        out().flush();
        std::string line;
        input(line);
        return Next::leave;
      }
      if (!replaced) result = fail(replaced.error());
      break;
    }
    case DashAction::none:
    case DashAction::quit:
    case DashAction::refresh: break;
  }
  if (!result) printCommandError("Error: ", result.error());
  if (blank) out() << "\n";
  waitForEnter(input);
  return Next::stay;
}

}  // namespace

DashAction dashboardAction(std::string_view word) {
  for (const auto& e : actionTable())
    for (auto w : e.words)
      if (w == word) return e.action;
  return DashAction::none;
}

bool dashboardBlankBeforePause(DashAction a) {
  for (const auto& e : actionTable())
    if (e.action == a) return e.blankBeforePause;
  return false;
}

std::pair<bool, Status> dispatchDashboardCommand(std::string_view word, const Args& args) {
  const Command* c = lookupCommand(toLower(word));
  if (c == nullptr || !c->Run) return {false, Status{}};
  return {true, c->Run(args)};
}

Status dashboardAttach(const Args& args) {
  auto client = daemonClient();
  if (!client) return fail("no background daemon running");
  ipc::ListResult list;
  if (auto st = client->doData("list", list); !st) return fail(daemonRequestError(st.error()));
  if (list.sessions.empty()) return fail("no running sessions");
  if (!args.empty()) {
    std::string want = toLower(args.front());
    for (const auto& s : list.sessions)
      if (toLower(s.id) == want || toLower(s.label) == want) return attachSessions(*client, {s});
    return fail(fmt::format("no such session: {}", args.front()));
  }
  if (list.sessions.size() > 1) return fail("specify a session id (see 'ps')");
  return attachSessions(*client, {list.sessions.front()});
}

Status runDashboardREPL(const LineReader& input) {
  if (config::Load()) (void)ensureDaemon();
  if (auto why = privateUnavailable()) {
    out() << *why << "\n";
  } else if (auto s = refreshInstalledPrivateService(); !s) {
    out() << "Private Networks update could not complete: " << terminalLines(s.error().message()) << "\n";
    waitForEnter(input);
  }
  tuiState st;
  for (;;) {
    st.refresh();
    clearScreen();
    renderDashboard(st);
    printPrompt();
    std::string line;
    if (!input(line)) {
      // End of input: nothing more can be typed, so leave rather than redraw forever.
      out() << "\n";
      return {};
    }
    Args words = parseDashboardInput(line);
    if (words.empty()) continue;
    std::string word = toLower(words.front());
    Args rest(words.begin() + 1, words.end());
    if (hasHelpFlag(rest)) {
      clearScreen();
      if (auto s = printHelpFor(word); !s) printCommandError("Error: ", s.error());
      waitForEnter(input);
      continue;
    }
    if (DashAction a = dashboardAction(word); a != DashAction::none) {
      if (runAction(a, rest, st, input) == Next::leave) return {};
      continue;
    }
    clearScreen();
    auto [handled, result] = dispatchDashboardCommand(word, rest);
    if (!handled) {
      out() << "\n";
      printCentered(errStyle.Render("Unknown command: " + terminalText(words.front())));
      printCentered(dimStyle.Render("Type help for available commands."));
    } else if (!result) {
      printCommandError("Error: ", result.error());
    }
    waitForEnter(input);
  }
}

Status runDashboardREPL() {
  // One buffered reader over standard input for the prompt, the pauses and the sign-in
  // questions alike, so no typed line is swallowed by a second buffer.
  std::setvbuf(stdin, nullptr, _IOFBF, 4096);
  return runDashboardREPL(stdinLineReader());
}

}  // namespace vdft::cli
