// The dashboard's screens: the main page, the help page and the status screen.
#include <algorithm>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/dashboard.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::cli {

namespace {

// Hint items: words in the accent colour, joined by a dim middle dot.
std::string hintList(const std::vector<std::string>& words) {
  std::vector<std::string> items;
  items.reserve(words.size());
  for (const auto& w : words) items.push_back(accentStyle.Render(w));
  return join(items, dimStyle.Render(" · "));
}

bool tunnelIsLive(const tuiState& st, const api::Tunnel& t) {
  if (t.IsLive) return true;
  auto it = st.sessions.find(ipc::sessionID(t.ID));
  return it != st.sessions.end() && it->second.state == "live";
}

}  // namespace

void renderDashboard(const tuiState& st) {
  std::ostream& o = out();
  o << "\n";
  printBrand();
  o << "\n";
  renderAccountBar(st.creds, st.planName);
  o << "\n";
  renderTunnelBox(st);
  o << "\n";
  renderStatsLine(st);
  o << "\n";
  if (!st.outputIsReady()) {
    renderOutputBox(st.output);
    o << "\n";
  }
  renderCommandHints(st);
}

void renderTunnelBox(const tuiState& st) {
  std::string body;
  if (st.listErr) {
    // Every line of the message indented under the heading, as the output box does.
    body = "  " + errStyle.Render("✗ Could not load tunnels");
    for (const auto& part : split(terminalLines(st.listErr->message()), "\n")) body += "\n  " + dimStyle.Render(part);
  } else if (!st.signedIn()) {
    body = "  " + dimStyle.Render("Type ") + accentStyle.Render("login") +
           dimStyle.Render(" to sign in and view your tunnels");
  } else if (st.tunnels.empty()) {
    body = "  " + dimStyle.Render("No tunnels — create one at " + std::string(build::kWebsite));
  } else {
    std::string deviceID = st.creds->DeviceID;
    std::vector<std::string> rows{tunnelTableHeader()};
    std::size_t shown = std::min(st.tunnels.size(), kDashboardTunnelRows);
    for (std::size_t i = 0; i < shown; ++i) rows.push_back(formatTunnelRow(i, st.sessions, deviceID, st.tunnels[i]));
    if (st.tunnels.size() > shown)
      rows.push_back("  " + dimStyle.Render(fmt::format("+{} more", st.tunnels.size() - shown)));
    body = join(rows, "\n");
  }
  printCentered(renderBox("Tunnels", body, kContentWidth));
}

void renderStatsLine(const tuiState& st) {
  if (!st.signedIn() || st.listErr) return;
  std::size_t active = 0, live = 0;
  for (const auto& t : st.tunnels) {
    if (t.Status == "active") ++active;
    if (tunnelIsLive(st, t)) ++live;
  }
  const std::string dot = dimStyle.Render("  •  ");
  printCentered(textStyle.Render(fmt::format("{} tunnels", st.tunnels.size())) + dot +
                okStyle.Render(fmt::format("{} enabled", active)) + dot +
                (live > 0 ? okStyle : dimStyle).Render(fmt::format("{} live", live)));
  if (st.stats) {
    const auto& b = st.stats->Bandwidth;
    printCentered(dimStyle.Render("daily ") +
                  okStyle.Render(fmt::format("↓ {:.2f} MB", static_cast<double>(b.BytesIn.value) / 1048576.0)) + dot +
                  brandStyle.Render(fmt::format("↑ {:.2f} MB", static_cast<double>(b.BytesOut.value) / 1048576.0)) +
                  dot + dimStyle.Render(fmt::format("total {:.2f} MB", b.UsedMB.value)));
  }
}

void renderOutputBox(const std::vector<std::string>& lines) {
  std::vector<std::string> body;
  body.reserve(lines.size());
  for (const auto& l : lines)
    for (const auto& part : split(terminalLines(l), "\n")) body.push_back("  " + part);
  printCentered(renderBox("Output", join(body, "\n"), kContentWidth));
}

void renderCommandHints(const tuiState& st) {
  if (!st.signedIn()) {
    printCentered(dimStyle.Render("get started — type ") + hintList({"login", "help", "quit"}));
  } else if (!st.sessions.empty()) {
    printCentered(dimStyle.Render("running — ") +
                  hintList({"logs <id>", "attach <id>", "stop <id>", "connect", "refresh", "quit"}));
  } else {
    printCentered(dimStyle.Render("tip: ") + textStyle.Render("connect") +
                  dimStyle.Render(" runs tunnels in the background — they keep running after you close this."));
    printCentered(dimStyle.Render("commands — ") +
                  hintList({"connect", "private", "ps", "tunnels", "status", "refresh", "help", "quit"}));
  }
}

void printPrompt() {
  out() << "\n" << contentMargin() << accentStyle.Render("vdft") << dimStyle.Render(" › ");
  out().flush();
}

void renderHelp() {
  std::ostream& o = out();
  o << "\n";
  printBrand();
  o << "\n";
  printCentered(dimStyle.Render("Every command below can be typed here or run as 'vdft <command>' in a terminal."));
  printCentered(dimStyle.Render("Use 'help <command>' for usage, flags, aliases, and examples."));
  o << "\n";
  std::vector<helpEntry> entries = commandHelpEntries();
  entries.push_back({"refresh (r)", "Reload dashboard data"});
  entries.push_back({"quit (q, exit)", "Close the dashboard without stopping tunnels"});
  std::sort(entries.begin(), entries.end(), [](const helpEntry& a, const helpEntry& b) { return a.label < b.label; });
  std::size_t labelWidth = 0;
  for (const auto& e : entries) labelWidth = std::max(labelWidth, displayWidth(e.label));
  std::vector<std::string> lines;
  std::size_t widest = 0;
  for (const auto& e : entries) {
    lines.push_back("  " + accentStyle.Render(padRight(e.label, labelWidth)) + "  " + dimStyle.Render(e.summary));
    widest = std::max(widest, displayWidth(lines.back()));
  }
  for (auto& l : lines) l = styledPad(l, widest);
  printCentered(join(lines, "\n"));
  o << "\n";
}

void renderStatusScreen(const tuiState& st) {
  std::ostream& o = out();
  o << "\n";
  printBrand();
  o << "\n";
  if (st.signedIn()) {
    renderAccountBar(st.creds, st.planName);
    o << "\n";
    std::string device = terminalText(st.creds->DeviceID);
    if (device.size() > 30) device = cutBytes(device, 30) + "…";
    printCentered(dimStyle.Render("Device: ") + textStyle.Render(device));
    std::string service = dimStyle.Render("Service: ");
    if (!st.sessions.empty())
      service += okStyle.Render("running") + dimStyle.Render(fmt::format(" · {} session(s)", st.sessions.size()));
    else
      service += dimStyle.Render("idle (no tunnels running)");
    printCentered(service);
    o << "\n";
  } else {
    printCentered(errStyle.Render("Not logged in"));
    printCentered(dimStyle.Render("Type ") + accentStyle.Render("login") + dimStyle.Render(" to sign in"));
    o << "\n";
  }
}

}  // namespace vdft::cli
