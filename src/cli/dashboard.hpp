// The interactive dashboard: a full-screen page of the account, its tunnels and usage, with
// a prompt that takes the same commands as the command line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "config/credentials.hpp"

namespace vdft::cli {

// What the dashboard shows; rebuilt before every redraw, except the service client.
struct tuiState {
  std::optional<config::Credentials> creds;
  std::vector<api::Tunnel> tunnels;
  std::string planName, planID;
  std::optional<api::Stats> stats;
  SessionMap sessions;
  std::optional<Error> listErr;
  std::vector<std::string> output{"ready"};
  // Kept from one redraw to the next while the login and workspace stay: a refreshed token
  // pair whose save failed lives only in the client, and a client rebuilt from the file
  // would start from the spent pair.
  std::shared_ptr<api::Client> client;
  std::optional<config::Credentials> clientLogin;  // what `client` was built from

  void refresh();
  bool signedIn() const { return creds.has_value(); }
  bool outputIsReady() const { return output.size() == 1 && output.front() == "ready"; }
};

// The tunnel rows shown before the rest are summarised as "+N more".
inline constexpr std::size_t kDashboardTunnelRows = 12;
// Clears the screen and its scroll-back and homes the cursor.
inline constexpr std::string_view kClearScreen = "\x1b[2J\x1b[3J\x1b[H";

// The words of a typed line, without a leading "vdft".
std::vector<std::string> parseDashboardInput(std::string_view line);

// The built-in actions of the prompt.
enum class DashAction {
  none, help, quit, refresh, version, tunnels, ps, stats, connect, logs, stop, restart, attach,
  login, logout, workspace, status, config, target, notify, remote, service, completion, daemon,
  doctor, update,
};
// The action of a lower-cased first word; none when the word is not in the table.
DashAction dashboardAction(std::string_view word);
// Whether an empty line goes before the "Press Enter" pause (update: only when not replaced).
bool dashboardBlankBeforePause(DashAction a);

// Runs the command-table command called `word` (name or alias); handled is false when there
// is no such command.
std::pair<bool, Status> dispatchDashboardCommand(std::string_view word, const Args& args);

void renderDashboard(const tuiState& st);
void renderTunnelBox(const tuiState& st);
void renderStatsLine(const tuiState& st);
void renderOutputBox(const std::vector<std::string>& lines);
void renderCommandHints(const tuiState& st);
void printPrompt();
void renderHelp();
void renderStatusScreen(const tuiState& st);

// Attaches to one running session: by ID or label (ignoring case), or the only one.
Status dashboardAttach(const Args& args);

// The prompt loop over `input`; returns when the user leaves or input ends.
Status runDashboardREPL(const LineReader& input);
Status runDashboardREPL();

}  // namespace vdft::cli
