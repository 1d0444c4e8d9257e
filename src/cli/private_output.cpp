#include "cli/private_output.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/json.hpp"
#include "cli/terminal_text.hpp"

namespace vdft::cli {

std::string sharingLabel(const std::string& state) {
  static const std::vector<std::pair<std::string, std::string>> kLabels = {
      {"native", "Private access ready"},
      {"offline", "Device offline"},
      {"forwarding", "Localhost sharing active"},
      {"port_in_use", "Private port unavailable"},
      {"unavailable", "Application not running"},
      {"reserved_port", "Reserved private DNS port"},
      {"permission_error", "Client repair needed"},
      {"capacity_exceeded", "Port range too large"},
      {"authorization_expired", "Renewing access"},
  };
  for (auto& [k, v] : kLabels) {
    if (k == state) return v;
  }
  return "Applying sharing";
}

std::string privateStatusText(const privnet::Response& r) {
  std::string out = "Private Networks service is running.\n";
  if (r.states.empty()) return out + "No private networks are connected.\n";
  for (auto& s : r.states) {
    // Every field is the service's or the dashboard's text: one safe line each.
    out += fmt::format("- {}: {}", terminalText(s.networkId), terminalText(s.state));
    if (!s.error.empty()) out += " (" + terminalText(s.error) + ")";
    out += "\n";
    for (auto& c : s.dnsConflicts) {
      out += fmt::format(
          "  DNS name conflict: {}. Rename one of the services in the dashboard; use its private IP in the meantime.\n",
          terminalText(c));
    }
    for (auto& svc : s.services) out += fmt::format("  service {}: {}\n", terminalText(svc.id), sharingLabel(svc.state));
  }
  return out;
}

std::string privateServicesText(std::vector<privnet::SharedService> services) {
  if (services.empty()) {
    return "No shared services are available from this device. Share a service in the dashboard and grant this "
           "device access.\n";
  }
  std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
    if (a.networkName != b.networkName) return a.networkName < b.networkName;
    return a.name < b.name;
  });
  std::vector<std::vector<std::string>> rows = {{"NETWORK", "SERVICE", "DEVICE", "ADDRESS", "PROTOCOL", "PORT", "STATUS"}};
  for (auto& s : services) {
    std::string port;
    if (s.protocol == "icmp") {
      port = "—";
    } else if (s.portEnd != s.portStart) {
      port = fmt::format("{}-{}", s.portStart, s.portEnd);
    } else {
      port = std::to_string(s.portStart);
    }
    // Made safe before the columns are measured.
    rows.push_back({terminalText(s.networkName), terminalText(s.name),
                    terminalText(s.deviceName) + (s.local ? " (this device)" : ""),
                    terminalText(s.dnsName.empty() ? s.address : s.dnsName), terminalText(s.protocol), port,
                    sharingLabel(s.forwarding)});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  std::string out;
  for (auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += padRight(row[i], widths[i] + 2);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string privateResponseText(const privnet::Response& r) {
  const std::string encoded = privnet::encodeResponse(r);
  auto parsed = parseOrderedJson(encoded);
  return terminalJson(parsed ? jsonIndent(*parsed) : encoded) + "\n";
}

std::string privateHelpText() {
  return "Connect this device to a Private Network.\n"
         "\n"
         "The connect command performs setup, sign-in and device authorization when they\n"
         "are needed. The privileged service stays online after this terminal is closed.\n"
         "\n"
         "Usage:\n"
         "  vdft private connect NETWORK_ID --workspace personal|TEAM_ID [--company]\n"
         "  vdft private disconnect NETWORK_ID --workspace personal|TEAM_ID\n"
         "  vdft private status\n"
         "  vdft private services [NETWORK_ID] [--workspace personal|TEAM_ID]\n"
         "\n"
         "Advanced maintenance:\n"
         "  vdft private install\n"
         "  vdft private update\n"
         "  vdft private repair\n"
         "  vdft private uninstall [--purge]\n";
}

void printPrivateStatus(const privnet::Response& r) { std::fputs(privateStatusText(r).c_str(), stdout); }
void printPrivateServices(const std::vector<privnet::SharedService>& services) {
  std::fputs(privateServicesText(services).c_str(), stdout);
}

}  // namespace vdft::cli
