// The wire form of the records the simulator sends back (and that tests build answers from).
#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/remote_command.hpp"

namespace vdft::api {

namespace {

// Builds JSON objects from the records under the same keys that the decoders read, so a key
// changed here must change there too. Each encoder writes all its members, even empty or zero
// ones: a missing optional becomes null and an empty list becomes []. The tunnel encoder calls
// those for devices and extra ports for its nested parts. What comes back is the bare record;
// envelope members such as "success" are left to the caller.
OrderedJson strings(const std::vector<std::string>& v) {
  // Made an array from the start, since a default-constructed value is null and an empty vector
  // would then be sent as null.
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

OrderedJson encodeRemoteDeviceInfo(const RemoteDeviceInfo& d) {
  OrderedJson j;
  j["id"] = d.ID;
  j["device_id"] = d.DeviceID;
  j["device_name"] = d.DeviceName;
  j["platform"] = d.Platform;
  j["app_version"] = d.AppVersion;
  j["is_active"] = d.IsActive;
  j["is_online"] = d.IsOnline;
  j["remote_control_enabled"] = d.RemoteControlEnabled;
  j["supports_remote_control"] = d.SupportsRemoteControl;
  j["capabilities"] = strings(d.Capabilities);
  j["last_seen_at"] = d.LastSeenAt;
  return j;
}

OrderedJson encodeExtraPort(const ExtraPort& p) {
  OrderedJson j;
  j["id"] = p.ID;
  // Port goes out as "local_port". Taking .value yields a plain number, even if the port was
  // decoded from a string.
  j["local_port"] = p.Port.value;
  j["protocol"] = p.Protocol;
  j["remote_port"] = p.RemotePort.value;
  return j;
}

OrderedJson encodeTunnel(const Tunnel& t) {
  OrderedJson j;
  j["game_preset_id"] = t.GamePresetID;
  if (t.Preset) {
    j["game_preset"] = OrderedJson{{"id", t.Preset->ID}, {"slug", t.Preset->Slug}};
  } else {
    // Written as null rather than left out; the decoder turns it back into an empty optional.
    j["game_preset"] = nullptr;
  }
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["subdomain"] = t.Subdomain;
  j["custom_domain"] = t.CustomDomain;
  j["protocol"] = t.Protocol;
  j["local_port"] = t.LocalPort.value;
  j["local_host"] = t.LocalHost;
  j["remote_port"] = t.RemotePort.value;
  j["status"] = t.Status;
  j["is_live"] = t.IsLive;
  if (t.Last) {
    // Spelled out here, so a field added to LastDevice needs a line both here and in its decoder.
    j["last_device"] = OrderedJson{{"id", t.Last->ID},
                                   {"device_id", t.Last->DeviceID},
                                   {"device_name", t.Last->DeviceName},
                                   {"platform", t.Last->Platform},
                                   {"last_seen", t.Last->LastSeen}};
  } else {
    j["last_device"] = nullptr;
  }
  j["connection_address"] = t.ConnectionAddress;
  j["connection_host"] = t.ConnectionHost;
  j["control_host"] = t.ControlHost;
  j["control_token"] = t.ControlToken;
  j["control_mode"] = t.ControlMode;
  // The tunnel's own generation, separate from the "generation" inside "runtime" below; neither is
  // derived from the other.
  j["runtime_generation"] = t.RuntimeGeneration.value;
  OrderedJson rt;
  rt["is_running"] = t.Runtime.IsRunning;
  rt["generation"] = t.Runtime.Generation;
  rt["lease_expires_at"] = t.Runtime.LeaseExpiresAt;
  // Both branches must have the same type, so the null is wrapped in an OrderedJson.
  rt["device"] = t.Runtime.Device ? encodeRemoteDeviceInfo(*t.Runtime.Device) : OrderedJson(nullptr);
  j["runtime"] = rt;
  OrderedJson b;
  b["unrestricted"] = t.DeviceBindings.Unrestricted;
  b["device_ids"] = strings(t.DeviceBindings.DeviceIDs);
  // Set before the loop so that a tunnel without devices still sends [] and not a missing member.
  b["devices"] = OrderedJson::array();
  for (const auto& d : t.DeviceBindings.Devices) b["devices"].push_back(encodeRemoteDeviceInfo(d));
  j["device_bindings"] = b;
  j["upgrade_required"] = t.UpgradeRequired;
  j["config_epoch"] = t.ConfigEpoch;
  j["extra_ports"] = OrderedJson::array();
  for (const auto& p : t.ExtraPorts) j["extra_ports"].push_back(encodeExtraPort(p));
  j["node_name"] = t.NodeName;
  j["created_at"] = t.CreatedAt;
  return j;
}

// Similar to a tunnel but flatter: the id goes out as "tunnel_id", and there is no "runtime"
// object.
OrderedJson encodeTunnelEndpoint(const TunnelEndpoint& e) {
  OrderedJson j;
  j["tunnel_id"] = e.TunnelID;
  j["control_host"] = e.ControlHost;
  j["control_token"] = e.ControlToken;
  j["control_mode"] = e.ControlMode;
  j["runtime_generation"] = e.RuntimeGeneration.value;
  j["upgrade_required"] = e.UpgradeRequired;
  j["remote_port"] = e.RemotePort.value;
  j["protocol"] = e.Protocol;
  j["status"] = e.Status;
  j["config_epoch"] = e.ConfigEpoch;
  j["extra_ports"] = OrderedJson::array();
  for (const auto& p : e.ExtraPorts) j["extra_ports"].push_back(encodeExtraPort(p));
  return j;
}

// The generation is a plain number here, as the lease decoder requires; it would refuse a string.
OrderedJson encodeRuntimeLease(const RuntimeLease& l) {
  OrderedJson j;
  j["lease_id"] = l.LeaseID;
  j["generation"] = l.Generation;
  j["expires_at"] = l.ExpiresAt;
  j["control_token"] = l.ControlToken;
  return j;
}

OrderedJson encodeRemoteCommand(const RemoteCommand& c) {
  OrderedJson j;
  j["id"] = c.ID;
  j["action"] = c.Action;
  j["status"] = c.Status;
  j["device_id"] = c.DeviceID;
  j["tunnel_id"] = c.TunnelID;
  // Payload is a different JSON type, so it is carried over by way of its text. Anything but an
  // object is sent as {}, so a command decoded without a payload does not come back identical.
  j["payload"] = c.Payload.is_object() ? OrderedJson::parse(c.Payload.dump()) : OrderedJson::object();
  j["expires_at"] = c.ExpiresAt;
  j["started_at"] = c.StartedAt;
  j["finished_at"] = c.FinishedAt;
  // Follows the same rule as the payload: a command without a result sends {}, not null.
  j["result"] = c.Result.is_object() ? OrderedJson::parse(c.Result.dump()) : OrderedJson::object();
  if (c.Error_) {
    j["error"] = OrderedJson{{"code", c.Error_->Code}, {"detail", c.Error_->Detail}};
  } else {
    j["error"] = nullptr;
  }
  return j;
}

OrderedJson encodeDevicePolicy(const DevicePolicy& p) {
  OrderedJson j;
  j["plan_name"] = p.PlanName;
  j["single_active_device"] = p.SingleActiveDevice;
  // Null says that no limit was given, while a stored 0 is sent as 0; the decoder keeps the two
  // apart in the same way.
  j["max_active_devices"] = p.MaxActiveDevices ? OrderedJson(*p.MaxActiveDevices) : OrderedJson(nullptr);
  j["remote_control_available"] = p.RemoteControlAvailable;
  j["remote_control_code"] = p.RemoteControlCode;
  return j;
}

OrderedJson encodeDeviceInfo(const DeviceInfo& d) {
  OrderedJson j;
  j["id"] = d.ID;
  j["device_id"] = d.DeviceID;
  j["device_name"] = d.DeviceName;
  j["platform"] = d.Platform;
  j["app_version"] = d.AppVersion;
  j["is_online"] = d.IsOnline;
  j["last_seen_at"] = d.LastSeenAt;
  return j;
}

// Gives the content of the "stats" member. For decodeStatsResponse to read it, the caller has to
// place it under that key, beside "success".
OrderedJson encodeStats(const Stats& s) {
  OrderedJson j;
  j["tunnels"] = OrderedJson{{"active", s.Tunnels.Active.value},
                             {"total", s.Tunnels.Total.value},
                             {"limit", s.Tunnels.Limit.value}};
  OrderedJson bw;
  bw["used_mb"] = s.Bandwidth.UsedMB.value;
  bw["bytes_in"] = s.Bandwidth.BytesIn.value;
  bw["bytes_out"] = s.Bandwidth.BytesOut.value;
  bw["today_bytes"] = s.Bandwidth.TodayBytes.value;
  bw["current_mbps"] = s.Bandwidth.CurrentMbps.value;
  bw["peak_mbps"] = s.Bandwidth.PeakMbps.value;
  bw["peak_hour"] = s.Bandwidth.PeakHour;
  bw["daily_days"] = s.Bandwidth.DailyDays.value;
  // Keeps "daily" an array when there are no days. Its length comes from the list itself and is
  // not checked against "daily_days".
  bw["daily"] = OrderedJson::array();
  for (const auto& d : s.Bandwidth.Daily) {
    bw["daily"].push_back(OrderedJson{{"day", d.Day},
                                      {"bytes_in", d.BytesIn.value},
                                      {"bytes_out", d.BytesOut.value},
                                      {"total_bytes", d.TotalBytes.value},
                                      {"used_mb", d.UsedMB.value}});
  }
  j["bandwidth"] = bw;
  j["plan"] = OrderedJson{{"name", s.Plan.Name}, {"id", s.Plan.ID}};
  j["node"] = OrderedJson{{"name", s.Node.Name},
                          {"region", s.Node.Region},
                          {"region_flag", s.Node.RegionFlag},
                          {"country", s.Node.Country},
                          {"status", s.Node.Status}};
  return j;
}

}  // namespace vdft::api
