#include "cli/json_output.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "cli/daemon_control.hpp"
#include "cli/terminal_text.hpp"

namespace vdft::cli {

bool wantsJson(const Args& args) { return std::find(args.begin(), args.end(), "--json") != args.end(); }

void printJson(const OrderedJson& doc) {
  out() << terminalJson(jsonIndent(doc)) << "\n";
  out().flush();
}

OrderedJson sessionsDocument(bool daemonRunning, const std::vector<ipc::SessionInfo>& sessions) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : sessions) {
    OrderedJson j = OrderedJson::object();
    j["id"] = s.id;
    j["name"] = s.label;
    j["protocol"] = s.protocol;
    j["local_host"] = s.localHost;
    j["local_port"] = s.localPort;
    j["remote_port"] = s.remotePort;
    j["address"] = s.address;
    j["state"] = s.state;
    j["health"] = s.health;
    j["bytes_in"] = s.bytesIn;
    j["bytes_out"] = s.bytesOut;
    j["reconnects"] = s.reconnects;
    j["started_at"] = s.startedAt;
    j["mode"] = s.mode;
    j["experimental"] = s.experimental;
    list.push_back(std::move(j));
  }
  OrderedJson doc = OrderedJson::object();
  doc["daemon_running"] = daemonRunning;
  doc["sessions"] = std::move(list);
  return doc;
}

namespace {

// The plain words behind tunnelLiveLabel.
std::string liveWord(const SessionMap& sessions, const std::string& deviceID, const api::Tunnel& t, bool liveUnknown) {
  auto it = sessions.find(ipc::sessionID(t.ID));
  if (it != sessions.end()) return it->second.state;
  if (t.RunningElsewhere(deviceID)) return "remote";
  return liveUnknown ? "unknown" : "idle";
}

}  // namespace

OrderedJson tunnelsDocument(const std::vector<api::Tunnel>& tunnels, const SessionMap& sessions,
                            const std::string& deviceID, bool liveUnknown) {
  OrderedJson list = OrderedJson::array();
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const api::Tunnel& t = tunnels[i];
    OrderedJson j = OrderedJson::object();
    j["index"] = i + 1;  // the "#" that selectors accept
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["subdomain"] = t.Subdomain;
    j["protocol"] = t.Protocol;
    j["local_port"] = t.LocalPort.value;
    j["remote_port"] = t.RemotePort.value;
    j["node"] = t.NodeName;
    j["status"] = t.Status;
    j["live"] = liveWord(sessions, deviceID, t, liveUnknown);
    list.push_back(std::move(j));
  }
  OrderedJson doc = OrderedJson::object();
  doc["tunnels"] = std::move(list);
  return doc;
}

OrderedJson statusDocument(const std::optional<config::Credentials>& creds, const std::string& version) {
  OrderedJson doc = OrderedJson::object();
  doc["logged_in"] = creds.has_value();
  if (creds) {
    doc["username"] = creds->Username;
    doc["email"] = creds->Email;
    doc["user_id"] = creds->UserID;
    doc["plan"] = creds->PlanName;
    doc["workspace"] = creds->WorkspaceID;
    doc["device_id"] = creds->DeviceID;
  }
  doc["version"] = version;
  return doc;
}

OrderedJson daemonStatusDocument(const std::optional<ipc::StatusInfo>& status, const std::string& cliVersion,
                                 std::int64_t now) {
  OrderedJson doc = OrderedJson::object();
  doc["running"] = status.has_value();
  if (!status) {
    doc["cli_version"] = cliVersion;
    return doc;
  }
  const char* versions = "unknown";
  switch (compareDaemonVersion(cliVersion, status->version)) {
    case VersionRelation::same: versions = "same"; break;
    case VersionRelation::cliNewer: versions = "cli_newer"; break;
    case VersionRelation::daemonNewer: versions = "daemon_newer"; break;
    case VersionRelation::unknown: versions = cliVersion == status->version ? "same" : "unknown"; break;
  }
  doc["pid"] = status->pid;
  doc["version"] = status->version;
  doc["cli_version"] = cliVersion;
  doc["versions"] = versions;
  doc["started_at"] = status->startedAt;
  doc["uptime_seconds"] = status->startedAt > 0 ? std::max<std::int64_t>(0, now - status->startedAt) : 0;
  doc["sessions"] = status->sessions;
  doc["heartbeat"] = status->heartbeat;
  doc["heartbeat_error"] = status->heartbeatError;
  doc["stopped_reason"] = status->stoppedReason;
  doc["metrics_address"] = status->metricsAddress;
  return doc;
}

}  // namespace vdft::cli
