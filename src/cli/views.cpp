// Formatting helpers of the ps and stats views.
#include "cli/views.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"

namespace vdft::cli {

std::string humanBytes(std::int64_t n) {
  const double d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{}B", n);
  if (n < 1048576) return fmt::format("{:.0f}K", d / 1024.0);
  if (n >= 1073741824) return fmt::format("{:.1f}G", d / 1073741824.0);
  return fmt::format("{:.1f}M", d / 1048576.0);
}

std::string fmtUptime(std::int64_t startedAt, std::int64_t now) {
  if (startedAt < 1) return "—";
  std::int64_t s = std::max<std::int64_t>(0, now - startedAt);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s >= 86400) return fmt::format("{}d{}h", s / 86400, (s % 86400) / 3600);
  return fmt::format("{}h{}m", s / 3600, (s % 3600) / 60);
}

std::string fmtUptime(std::int64_t startedAt) { return fmtUptime(startedAt, std::time(nullptr)); }

std::string formatLocalPorts(std::string_view host, int localPort, int remotePort) {
  std::string h = terminalText(trim(host));
  std::string lower = toLower(h);
  if (h.empty() || h == "127.0.0.1" || h == "::1" || lower == "localhost")
    return fmt::format("{} → {}", localPort, remotePort);
  return fmt::format("{}:{} → {}", h, localPort, remotePort);
}

std::string healthLabel(std::string_view health) {
  if (health == "ok") return okStyle.Render("● ok");
  if (health == "down") return errStyle.Render("● down");
  return dimStyle.Render("○ n/a");
}

std::string sessionStateLabel(std::string_view state) {
  if (state == "live") return okStyle.Render("● live");
  if (state == "lost") return errStyle.Render("● lost");
  if (state == "connecting") return accentStyle.Render("● connecting");
  if (state == "reconnecting") return warnStyle.Render("● reconnecting");
  if (state == "stopped") return dimStyle.Render("○ stopped");
  return dimStyle.Render(terminalText(state));
}

std::string statusDot(std::string_view status) {
  std::string l = toLower(status);
  std::string text = "● " + terminalText(status);
  if (l == "up" || l == "active" || l == "online" || l == "healthy") return okStyle.Render(text);
  if (l == "down" || l == "error" || l == "offline") return errStyle.Render(text);
  if (l == "warning" || l == "degraded") return warnStyle.Render(text);
  return dimStyle.Render(text);
}

namespace {

constexpr std::size_t kPortsColumn = 22;
// Wide enough for any IPv4 address with two five-digit ports and the gap.
constexpr std::size_t kPortsColumnMost = 30;

// The ports cell. A host that does not fit widens the cell (an address is worth keeping
// whole) up to a limit; beyond it the host is cut rather than the ports.
std::string portsCell(const ipc::SessionInfo& s) {
  std::string full = formatLocalPorts(s.localHost, s.localPort, s.remotePort);
  const std::size_t w = displayWidth(full);
  if (w < kPortsColumnMost) return styledPad(textStyle.Render(full), std::max(kPortsColumn, w + 1));
  std::string ports = fmt::format(":{} → {}", s.localPort, s.remotePort);
  std::size_t room = kPortsColumnMost - 1 > displayWidth(ports) ? kPortsColumnMost - 1 - displayWidth(ports) : 0;
  return styledPad(textStyle.Render(fitWidth(terminalText(trim(s.localHost)), room) + ports), kPortsColumnMost);
}

// The state cell: the known states have their labels; another state is the daemon's text.
std::string stateCell(std::string_view state) {
  static const char* const kKnown[] = {"live", "lost", "connecting", "reconnecting", "stopped"};
  for (const char* k : kKnown) {
    if (state == k) return styledPad(sessionStateLabel(state), 15);
  }
  return fitCell(state, 15, dimStyle);
}

// Traffic figures are never cut: a wide one widens its cell and keeps a gap before UPTIME.
std::string trafficCell(const ipc::SessionInfo& s) {
  std::string t = "↓" + humanBytes(s.bytesIn) + " ↑" + humanBytes(s.bytesOut);
  return styledPad(dimStyle.Render(t), std::max<std::size_t>(12, displayWidth(t) + 1));
}

}  // namespace

std::string formatSessionRow(const ipc::SessionInfo& s) {
  std::string label = terminalText(s.label);  // made safe before it is measured and cut
  if (label.size() > 11) label = cutBytes(label, 10) + "…";
  std::string uptime = fmtUptime(s.startedAt);
  if (s.experimental && s.mode == "nethernet") uptime += "  NetherNet · Experimental";
  // Datagrams the daemon had to drop: after the last column, so the columns stay put.
  if (s.udpDropped > 0) uptime += "  " + std::to_string(s.udpDropped) + " datagrams dropped";
  return "  " + fitCell(s.id, 9, accentStyle) + fitCell(label, 12, textStyle) + portsCell(s) + stateCell(s.state) +
         styledPad(healthLabel(s.health), 8) + trafficCell(s) + dimStyle.Render(uptime);
}

std::vector<std::string> sessionsTableRows(const std::vector<ipc::SessionInfo>& sessions) {
  std::vector<std::string> rows;
  rows.push_back("  " + styledPad(dimStyle.Render("ID"), 9) + styledPad(dimStyle.Render("NAME"), 12) +
                 styledPad(dimStyle.Render("PORTS"), 22) + styledPad(dimStyle.Render("STATE"), 15) +
                 styledPad(dimStyle.Render("LOCAL"), 8) + styledPad(dimStyle.Render("TRAFFIC"), 12) +
                 dimStyle.Render("UPTIME"));
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "─";
  rows.push_back("  " + borderStyle.Render(rule));
  for (const auto& s : sessions) rows.push_back(formatSessionRow(s));
  return rows;
}

void renderSessions(const std::vector<ipc::SessionInfo>& sessions) {
  printBrand();
  out() << "\n";
  if (sessions.empty()) {
    printCentered(dimStyle.Render("No running sessions. Start one with ") + accentStyle.Render("vdft connect"));
    out() << "\n";
    return;
  }
  printCentered(renderBox("Running Sessions", join(sessionsTableRows(sessions), "\n"), kContentWidth));
  out() << "\n";
  printCentered(dimStyle.Render(fmt::format("{} session(s) · ", sessions.size())) + accentStyle.Render("vdft logs <id>") +
                dimStyle.Render(" · ") + accentStyle.Render("vdft stop <id>"));
  out() << "\n";
}

std::vector<std::string> statsLines(const api::Stats& s) {
  std::vector<std::string> lines;
  std::string node = dimStyle.Render("node    ") + textStyle.Render(s.Node.Name.empty() ? "—" : terminalText(s.Node.Name));
  std::string region = terminalText(trim(s.Node.RegionFlag + " " + s.Node.Region));
  if (!region.empty()) node += dimStyle.Render("  ·  ") + textStyle.Render(region);
  if (!s.Node.Status.empty()) node += dimStyle.Render("  ·  ") + statusDot(s.Node.Status);
  lines.push_back(node);
  lines.push_back(dimStyle.Render("plan    ") + textStyle.Render(s.Plan.Name.empty() ? "—" : terminalText(s.Plan.Name)) +
                  dimStyle.Render("  ·  tunnels ") +
                  textStyle.Render(fmt::format("{}/{}", s.Tunnels.Active.value, s.Tunnels.Total.value)) +
                  dimStyle.Render(fmt::format(" (limit {})", s.Tunnels.Limit.value)));
  lines.push_back(dimStyle.Render("used    ") + textStyle.Render(fmt::format("{:.1f} MB", s.Bandwidth.UsedMB.value)) +
                  dimStyle.Render("  ·  today ") + textStyle.Render(humanBytes(s.Bandwidth.TodayBytes)));
  lines.push_back(dimStyle.Render("rate    ") +
                  textStyle.Render(fmt::format("{:.2f} Mbps", s.Bandwidth.CurrentMbps.value)) +
                  dimStyle.Render("  ·  peak ") +
                  textStyle.Render(fmt::format("{:.2f} Mbps", s.Bandwidth.PeakMbps.value)));
  return lines;
}

}  // namespace vdft::cli
