// The shared renderers: boxes, the logo, the account bar and the tunnel table rows.
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"

namespace vdft::cli {

namespace {

bool noColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Block letters V E L D R I F T, five rows each, one column apart.
constexpr const char* kLogo[5] = {
    "██    ██ ███████ ██      ██████  ██████  ██ ███████ ████████",
    "██    ██ ██      ██      ██   ██ ██   ██ ██ ██         ██   ",
    "██    ██ █████   ██      ██   ██ ██████  ██ █████      ██   ",
    " ██  ██  ██      ██      ██   ██ ██   ██ ██ ██         ██   ",
    "  ████   ███████ ███████ ██████  ██   ██ ██ ██         ██   ",
};
constexpr std::string_view kTagline = "Expose local servers to the internet";

// Cut to `keep` bytes plus "…" when longer than `limit` bytes.
std::string ellipsize(std::string_view s, std::size_t limit, std::size_t keep) {
  if (s.size() <= limit) return std::string(s);
  return cutBytes(s, keep) + "…";
}

}  // namespace

std::string renderBox(std::string_view title, std::string_view content, int width) {
  std::string body = title.empty() ? std::string(content)
                                   : "  " + titleStyle.Render(title) + "\n" + std::string(content);
  int inner = width < 10 ? 6 : width - 4;
  std::vector<std::string> lines = split(body, "\n");
  for (const auto& l : lines) inner = std::max(inner, static_cast<int>(displayWidth(l)) + 2);
  std::string out = borderStyle.Render("╭" + repeat("─", inner) + "╮") + "\n";
  for (const auto& l : lines) {
    out += borderStyle.Render("│") + " " + styledPad(l, static_cast<std::size_t>(inner - 2)) + " " +
           borderStyle.Render("│") + "\n";
  }
  out += borderStyle.Render("╰" + repeat("─", inner) + "╯");
  return out;
}

std::string primary(std::string_view text) { return noColor() ? std::string(text) : brandStyle.Render(text); }

std::string renderLogo() {
  std::string out;
  for (int i = 0; i < 5; ++i) {
    if (i) out += "\n";
    out += primary(kLogo[i]);
  }
  return out;
}

int logoWidth() {
  std::size_t w = 0;
  for (const char* l : kLogo) w = std::max(w, displayWidth(l));
  return static_cast<int>(w);
}

std::string logoTagline() {
  int gap = (logoWidth() - static_cast<int>(displayWidth(kTagline))) / 2;
  std::string pad(gap > 0 ? static_cast<std::size_t>(gap) : 0, ' ');
  return pad + (noColor() ? std::string(kTagline) : dimStyle.Render(kTagline));
}

void printBrand() { printCentered(renderLogo() + "\n\n" + logoTagline()); }

std::string statusLabel(std::string_view status) {
  if (status == "active") return okStyle.Render("enabled");
  if (status == "disabled" || status == "inactive") return dimStyle.Render("disabled");
  return warnStyle.Render(terminalText(status));
}

namespace {

// The status cell: an unknown status is the service's own text, fitted to the column.
std::string statusCell(std::string_view status, std::size_t width) {
  if (status == "active" || status == "disabled" || status == "inactive") return styledPad(statusLabel(status), width);
  return fitCell(status, width, warnStyle);
}

}  // namespace

std::string tunnelLiveLabel(const SessionMap& sessions, const std::string& deviceID, const api::Tunnel& t) {
  auto it = sessions.find(ipc::sessionID(t.ID));
  if (it != sessions.end()) {
    const std::string& st = it->second.state;
    if (st == "live") return okStyle.Render("● live");
    if (st == "lost") return errStyle.Render("● lost");
    if (st == "connecting") return accentStyle.Render("● conn");
    if (st == "reconnecting") return warnStyle.Render("● retry");
    return dimStyle.Render(terminalText(st));
  }
  if (t.RunningElsewhere(deviceID)) return remoteStyle.Render("● remote");
  return dimStyle.Render("idle");
}

std::string formatTunnelRow(std::size_t index, const SessionMap& sessions, const std::string& deviceID,
                            const api::Tunnel& t) {
  // Made safe before they are measured and cut, so the cut is of what is shown.
  std::string name = terminalText(!t.Name.empty() ? t.Name : !t.Subdomain.empty() ? t.Subdomain : t.ID);
  std::string node = t.NodeName.empty() ? "—" : ellipsize(terminalText(t.NodeName), 10, 9);
  std::string upper = t.Protocol;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Every cell whose text comes from the service is fitted, so columns never run together.
  return "  " + styledPad(dimStyle.Render(std::to_string(index + 1)), 4) +
         fitCell(ellipsize(name, 12, 11), 14, textStyle) + fitCell(upper, 6, dimStyle) +
         fitCell(fmt::format("{} → {}", t.LocalPort.value, t.RemotePort.value), 16, textStyle) +
         fitCell(node, 12, dimStyle) + statusCell(t.Status, 10) + tunnelLiveLabel(sessions, deviceID, t);
}

std::string tunnelTableHeader() {
  return "  " + styledPad(dimStyle.Render("#"), 4) + styledPad(dimStyle.Render("NAME"), 14) +
         styledPad(dimStyle.Render("TYPE"), 6) + styledPad(dimStyle.Render("PORTS"), 16) +
         styledPad(dimStyle.Render("NODE"), 12) + styledPad(dimStyle.Render("STATUS"), 10) +
         dimStyle.Render("LIVE") + "\n  " + borderStyle.Render(repeat("─", 78));
}

std::string accountBarLine(const std::optional<config::Credentials>& creds, std::string_view planName) {
  std::string line;
  if (creds) {
    std::string id;
    if (!creds->Username.empty() && !creds->Email.empty()) id = creds->Username + " <" + creds->Email + ">";
    else if (!creds->Email.empty()) id = creds->Email;
    else if (!creds->Username.empty()) id = creds->Username;
    else id = "Unknown";
    id = ellipsize(terminalText(id), 28, 27);
    std::string plan = terminalText(planName.empty() ? std::string_view(creds->PlanName) : planName);
    for (char& c : plan) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (plan.empty()) plan = "FREE";
    bool paid = plan.find("PRO") != std::string::npos || plan.find("TEAM") != std::string::npos ||
                plan.find("ENTERPRISE") != std::string::npos;
    line = textStyle.Render(id) + dimStyle.Render("  ·  ") + (paid ? badgeStyle : freeBadgeStyle).Render(plan) +
           dimStyle.Render("  ·  ") + dimStyle.Render("v" + Version());
  } else {
    line = errStyle.Render("● Not logged in") + dimStyle.Render("  —  type ") + accentStyle.Render("login") +
           dimStyle.Render(" to sign in");
  }
  return line;
}

void renderAccountBar(const std::optional<config::Credentials>& creds, std::string_view planName) {
  printCentered(accountBarLine(creds, planName));
  printCentered(borderStyle.Render(repeat("─", kContentWidth)));
}

void printAccountPanel(const config::Credentials& creds, std::optional<std::string> plan) {
  renderAccountBar(creds, plan.value_or(""));
  if (!creds.WorkspaceID.empty()) printCentered(dimStyle.Render("workspace  ") + textStyle.Render(terminalText(creds.WorkspaceID)));
}

void printLoggedOutDashboard() {
  printCentered(errStyle.Render("Not logged in"));
  printCentered(dimStyle.Render("Run: ") + accentStyle.Render("vdft login"));
}

LineReader stdinLineReader() {
  return [](std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); };
}

void waitForEnter(const LineReader& input) {
  out() << "\n";
  printCentered(dimStyle.Render("Press Enter to return…"));
  out().flush();
  std::string line;
  input(line);
}

}  // namespace vdft::cli
