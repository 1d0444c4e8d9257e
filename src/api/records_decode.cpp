// Decoding of the service's records. The rules mirror a strict typed decoder: members may be
// missing or null, but a member of the wrong type fails the whole response, with a message
// naming the member's path ("tunnels[2].local_port").
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/remote_command.hpp"
#include "base/format.hpp"

namespace vdft::api {

namespace {

// Turns JSON from the service into typed records. A body decoder parses the text, then hands the
// root value to the dec overload for its record; a value decoder skips the parsing. Each record
// overload checks for an object and reads its members through Members, which calls dec again for
// the member's type, so nested records, lists and optionals recurse. The path string grows on the
// way down and serves just for error messages. The first failure stops the decoding and travels up
// through the returned Status, and the half-filled record is dropped. The heartbeat has its own
// route because its maps may also arrive as arrays.
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    // A float carries its value into the message, so 1.5 sent for an int64 member reads "number
    // 1.5" and shows why a number was refused.
    case Json::value_t::number_float: return "number " + nlohmann::json(v).dump();
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// Builds the common wrong-type error. A number sent for a tunnel's name gives "json: cannot
// unmarshal number into tunnels[2].name of type string".
Error mismatch(const Json& v, const std::string& path, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", typeName(v), path, want), "decode");
}

// The root has an empty path, so its members get no leading dot: "" and "tunnels" give "tunnels",
// while "tunnels[2]" and "runtime" give "tunnels[2].runtime".
std::string sub(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// One overload per member type.
Status dec(const Json& v, std::string& out, const std::string& path) {
  // Null counts as success and leaves out as it was, which is the zero value when the caller
  // passes a fresh record.
  if (v.is_null()) return {};
  // Nothing is converted to text: an id sent as 7 instead of "7" fails the response.
  if (!v.is_string()) return fail(mismatch(v, path, "string"));
  out = v.get<std::string>();
  return {};
}

Status dec(const Json& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  // Strict as well: 0, 1 and "true" are refused.
  if (!v.is_boolean()) return fail(mismatch(v, path, "bool"));
  out = v.get<bool>();
  return {};
}

// Non-negative JSON integers are held unsigned; above INT64_MAX they are out of range.
bool beyondInt64(const Json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
}

Status dec(const Json& v, std::int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !beyondInt64(v)) {
    out = v.get<std::int64_t>();
    return {};
  }
  return fail(mismatch(v, path, "int64"));
}

Status flexInt(const Json& v, FlexInt& out, const std::string& path) {
  if (v.is_number_integer() && !beyondInt64(v)) {
    out.value = v.get<std::int64_t>();
    return {};
  }
  // Everything else is judged by its text, so an integer beyond the 64-bit range fails like
  // any other text that is not one.
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number()) {
    text = nlohmann::json(v).dump();
  } else {
    return fail(Error(fmt::format("{}: expected an integer or a string holding one, got {}", path, typeName(v)),
                      "decode"));
  }
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || (text.size() > 1 && text[0] == '+' && text[1] == '-')) {
    return fail(Error(fmt::format("{}: invalid integer {}", path, goQuote(text)), "decode"));
  }
  out.value = n;
  return {};
}

Status dec(const Json& v, FlexInt& out, const std::string& path) { return flexInt(v, out, path); }

// A decimal number: sign, digits with at most one point (at least one digit), and an optional
// exponent. No "nan", "inf" or hexadecimal forms, which the C reader would take as well.
bool decimalNumberText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

Status dec(const Json& v, FlexFloat& out, const std::string& path) {
  if (v.is_number()) {
    out.value = v.get<double>();
    return {};
  }
  if (!v.is_string()) {
    return fail(Error(fmt::format("{}: expected a number or a string holding one, got {}", path, typeName(v)),
                      "decode"));
  }
  std::string text = v.get<std::string>();
  auto invalid = [&] { return fail(Error(fmt::format("{}: invalid number {}", path, goQuote(text)), "decode")); };
  if (!decimalNumberText(text)) return invalid();
  char* end = nullptr;
  errno = 0;
  // The program never changes the C locale, so the decimal point is ".".
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return invalid();
  // Past the largest double is no number; below the smallest normal one the nearest value
  // (a denormal, or zero) is what the text means.
  if (errno == ERANGE && std::isinf(d)) return invalid();
  out.value = d;
  return {};
}

// Record decoders, declared ahead so the container templates below find them.
#define VDFT_RECORD(T) Status dec(const Json& v, T& out, const std::string& path)
VDFT_RECORD(GamePreset);
VDFT_RECORD(LastDevice);
VDFT_RECORD(RemoteDeviceInfo);
VDFT_RECORD(TunnelRuntime);
VDFT_RECORD(TunnelDeviceBindings);
VDFT_RECORD(ExtraPort);
VDFT_RECORD(Tunnel);
VDFT_RECORD(TunnelEndpoint);
VDFT_RECORD(PlanInfo);
VDFT_RECORD(Pagination);
VDFT_RECORD(TunnelListResponse);
VDFT_RECORD(TunnelResponse);
VDFT_RECORD(Workspace);
VDFT_RECORD(WorkspaceListResponse);
VDFT_RECORD(DeviceCodeResponse);
VDFT_RECORD(DevicePolicy);
VDFT_RECORD(AuthResponse);
VDFT_RECORD(DeviceInfo);
VDFT_RECORD(RemoteCommandError);
VDFT_RECORD(RemoteCommand);
VDFT_RECORD(RuntimeLease);
VDFT_RECORD(StatsTunnels);
VDFT_RECORD(DailyBandwidth);
VDFT_RECORD(StatsBandwidth);
VDFT_RECORD(StatsNode);
VDFT_RECORD(Stats);
VDFT_RECORD(StatsResponse);
VDFT_RECORD(VersionsResponse);
VDFT_RECORD(RemoteStatus);
VDFT_RECORD(RemotePollResponse);


// Replaces the old contents, except that null leaves them alone. A null element still takes its
// place as a zero item, so [null, "a"] becomes two strings, the first empty. Each item is decoded
// with its index in the path, which is where "tunnels[2]" comes from.
template <class T>
Status dec(const Json& v, std::vector<T>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(mismatch(v, path, "array"));
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto s = dec(v[i], item, fmt::format("{}[{}]", path, i)); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

// Keeps absence apart from emptiness: null clears the optional, while {} yields a present record
// with zero fields. A failure leaves out unchanged, since the item is decoded on the side first.
template <class T>
Status dec(const Json& v, std::optional<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto s = dec(v, item, path); !s) return s;
  out = std::move(item);
  return {};
}

// Adds to the map or overwrites entries, without clearing it first. The key becomes part of the
// path, as in "tunnel_epochs.t1", and a null int64 value is stored as a 0 entry.
template <class T>
Status dec(const Json& v, std::map<std::string, T>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(mismatch(v, path, "object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (auto s = dec(it.value(), item, path + "." + it.key()); !s) return s;
    out[it.key()] = std::move(item);
  }
  return {};
}

// Reads members of one object, keeping the first error.
class Members {
 public:
  Members(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  template <class T>
  Members& operator()(std::string_view key, T& out) {
    // After a failure the rest of the chain does nothing, so a later success cannot overwrite the
    // first error.
    if (!status_) return *this;
    auto it = obj_.find(key);
    // A missing key is no error and leaves out untouched, so the defaults in the record's
    // declaration are what the caller sees.
    if (it == obj_.end()) return *this;
    status_ = dec(*it, out, sub(path_, key));
    return *this;
  }
  Status status() const { return status_; }

 private:
  // Held by reference: the parsed value must outlive this object.
  const Json& obj_;
  std::string path_;
  // Starts as success, so a chain that finds none of its keys succeeds.
  Status status_;
};

// Shared prelude of every record: null is the zero record, anything but an object fails.
#define VDFT_OBJECT_PRELUDE(name)                                  \
  if (v.is_null()) return {};                                      \
  if (!v.is_object()) return fail(mismatch(v, path.empty() ? name : path, "object")); \
  Members m(v, path)

VDFT_RECORD(GamePreset) {
  // The name given to the prelude appears in errors just when the path is empty, that is at the
  // root. Inside a tunnel, the same error names "game_preset" instead.
  VDFT_OBJECT_PRELUDE("GamePreset");
  return m("id", out.ID)("slug", out.Slug).status();
}

VDFT_RECORD(LastDevice) {
  VDFT_OBJECT_PRELUDE("LastDevice");
  return m("id", out.ID)("device_id", out.DeviceID)("device_name", out.DeviceName)("platform", out.Platform)(
              "last_seen", out.LastSeen)
      .status();
}

VDFT_RECORD(RemoteDeviceInfo) {
  VDFT_OBJECT_PRELUDE("RemoteDeviceInfo");
  return m("id", out.ID)("device_id", out.DeviceID)("device_name", out.DeviceName)("platform", out.Platform)(
              "app_version", out.AppVersion)("is_active", out.IsActive)("is_online", out.IsOnline)(
              "remote_control_enabled", out.RemoteControlEnabled)("supports_remote_control",
                                                                   out.SupportsRemoteControl)(
              "capabilities", out.Capabilities)("last_seen_at", out.LastSeenAt)
      .status();
}

VDFT_RECORD(TunnelRuntime) {
  VDFT_OBJECT_PRELUDE("TunnelRuntime");
  // This generation is a plain int64 and must be a JSON number, whereas the tunnel's own
  // "runtime_generation" is a FlexInt and may also be a string.
  return m("is_running", out.IsRunning)("generation", out.Generation)("lease_expires_at", out.LeaseExpiresAt)(
              "device", out.Device)
      .status();
}

VDFT_RECORD(TunnelDeviceBindings) {
  VDFT_OBJECT_PRELUDE("TunnelDeviceBindings");
  return m("unrestricted", out.Unrestricted)("device_ids", out.DeviceIDs)("devices", out.Devices).status();
}

VDFT_RECORD(ExtraPort) {
  VDFT_OBJECT_PRELUDE("ExtraPort");
  // Both ports may come as 25565 or "25565"; a null port fails the response.
  return m("id", out.ID)("local_port", out.Port)("protocol", out.Protocol)("remote_port", out.RemotePort).status();
}

VDFT_RECORD(Tunnel) {
  VDFT_OBJECT_PRELUDE("Tunnel");
  // The key text is the wire contract and the field name is free to differ, as with "last_device"
  // and Last. The two ports and "runtime_generation" take numbers or strings, while "config_epoch"
  // takes just a number. Nested errors carry the full path, such as
  // "tunnels[0].runtime.device.is_online".
  return m("game_preset_id", out.GamePresetID)("game_preset", out.Preset)("id", out.ID)("name", out.Name)(
              "subdomain", out.Subdomain)("custom_domain", out.CustomDomain)("protocol", out.Protocol)(
              "local_port", out.LocalPort)("local_host", out.LocalHost)("remote_port", out.RemotePort)(
              "status", out.Status)("is_live", out.IsLive)("last_device", out.Last)(
              "connection_address", out.ConnectionAddress)("connection_host", out.ConnectionHost)(
              "control_host", out.ControlHost)("control_token", out.ControlToken)("control_mode", out.ControlMode)(
              "runtime_generation", out.RuntimeGeneration)("runtime", out.Runtime)(
              "device_bindings", out.DeviceBindings)("upgrade_required", out.UpgradeRequired)(
              "config_epoch", out.ConfigEpoch)("extra_ports", out.ExtraPorts)("node_name", out.NodeName)(
              "created_at", out.CreatedAt)
      .status();
}

VDFT_RECORD(TunnelEndpoint) {
  VDFT_OBJECT_PRELUDE("TunnelEndpoint");
  return m("tunnel_id", out.TunnelID)("control_host", out.ControlHost)("control_token", out.ControlToken)(
              "control_mode", out.ControlMode)("runtime_generation", out.RuntimeGeneration)(
              "upgrade_required", out.UpgradeRequired)("remote_port", out.RemotePort)("protocol", out.Protocol)(
              "status", out.Status)("config_epoch", out.ConfigEpoch)("extra_ports", out.ExtraPorts)
      .status();
}

VDFT_RECORD(PlanInfo) {
  VDFT_OBJECT_PRELUDE("PlanInfo");
  return m("name", out.Name)("id", out.ID).status();
}

VDFT_RECORD(Pagination) {
  VDFT_OBJECT_PRELUDE("Pagination");
  return m("limit", out.Limit)("offset", out.Offset)("total", out.Total).status();
}

VDFT_RECORD(TunnelListResponse) {
  VDFT_OBJECT_PRELUDE("TunnelListResponse");
  return m("success", out.Success)("tunnels", out.Tunnels)("plan", out.Plan)("pagination", out.Page).status();
}

VDFT_RECORD(TunnelResponse) {
  VDFT_OBJECT_PRELUDE("TunnelResponse");
  return m("success", out.Success)("tunnel", out.Tunnel_).status();
}

VDFT_RECORD(Workspace) {
  VDFT_OBJECT_PRELUDE("Workspace");
  return m("key", out.Key)("type", out.Type)("id", out.ID)("name", out.Name)("role", out.Role)(
              "selected", out.Selected)
      .status();
}

VDFT_RECORD(WorkspaceListResponse) {
  VDFT_OBJECT_PRELUDE("WorkspaceListResponse");
  return m("current_workspace", out.CurrentWorkspace)("workspaces", out.Workspaces).status();
}

VDFT_RECORD(DeviceCodeResponse) {
  VDFT_OBJECT_PRELUDE("DeviceCodeResponse");
  return m("device_code", out.DeviceCode)("user_code", out.UserCode)("verification_uri", out.VerificationURI)(
              "verification_uri_complete", out.VerificationURIComplete)("expires_in", out.ExpiresIn)(
              "interval", out.Interval)
      .status();
}

VDFT_RECORD(DevicePolicy) {
  VDFT_OBJECT_PRELUDE("DevicePolicy");
  // "max_active_devices" keeps null or missing (no value) distinct from 0 (a value of zero), so
  // callers must test the optional before reading it.
  return m("plan_name", out.PlanName)("single_active_device", out.SingleActiveDevice)(
              "max_active_devices", out.MaxActiveDevices)("remote_control_available", out.RemoteControlAvailable)(
              "remote_control_code", out.RemoteControlCode)
      .status();
}

VDFT_RECORD(AuthResponse) {
  VDFT_OBJECT_PRELUDE("AuthResponse");
  // Without a "device_policy" the policy stays at its defaults: every flag false and no maximum
  // given.
  return m("token", out.Token)("refresh_token", out.RefreshToken)("user_id", out.UserID)("username", out.Username)(
              "email", out.Email)("plan_name", out.PlanName)("device_policy", out.Policy)
      .status();
}

VDFT_RECORD(DeviceInfo) {
  VDFT_OBJECT_PRELUDE("DeviceInfo");
  return m("id", out.ID)("device_id", out.DeviceID)("device_name", out.DeviceName)("platform", out.Platform)(
              "app_version", out.AppVersion)("is_online", out.IsOnline)("last_seen_at", out.LastSeenAt)
      .status();
}

VDFT_RECORD(RemoteCommandError) {
  VDFT_OBJECT_PRELUDE("RemoteCommandError");
  return m("code", out.Code)("detail", out.Detail).status();
}

// Copies an object as it is, without checking what is in it. Arrays and scalars are refused, and
// null leaves out as it was.
Status decodeJsonObjectMember(const Json& v, Json& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(mismatch(v, path, "object"));
  out = v;
  return {};
}

VDFT_RECORD(RemoteCommand) {
  VDFT_OBJECT_PRELUDE("RemoteCommand");
  m("id", out.ID)("action", out.Action)("status", out.Status)("device_id", out.DeviceID)("tunnel_id", out.TunnelID)(
      "expires_at", out.ExpiresAt)("started_at", out.StartedAt)("finished_at", out.FinishedAt)("error", out.Error_);
  // The chain's result must be looked at before going on, because the loop below does not use m
  // and would otherwise return success over an earlier error.
  if (!m.status()) return m.status();
  // These two stay raw JSON, so they are looked up by hand with the same rules as Members: a
  // missing key is skipped and the path is extended. In a poll response, a payload of [] is
  // reported at "command.payload".
  for (auto [key, field] : {std::pair<const char*, Json*>{"payload", &out.Payload}, {"result", &out.Result}}) {
    if (auto it = v.find(key); it != v.end()) {
      if (auto s = decodeJsonObjectMember(*it, *field, sub(path, key)); !s) return s;
    }
  }
  return {};
}

VDFT_RECORD(RuntimeLease) {
  VDFT_OBJECT_PRELUDE("RuntimeLease");
  return m("lease_id", out.LeaseID)("generation", out.Generation)("expires_at", out.ExpiresAt)(
              "control_token", out.ControlToken)
      .status();
}

VDFT_RECORD(StatsTunnels) {
  VDFT_OBJECT_PRELUDE("StatsTunnels");
  return m("active", out.Active)("total", out.Total)("limit", out.Limit).status();
}

VDFT_RECORD(DailyBandwidth) {
  VDFT_OBJECT_PRELUDE("DailyBandwidth");
  return m("day", out.Day)("bytes_in", out.BytesIn)("bytes_out", out.BytesOut)("total_bytes", out.TotalBytes)(
              "used_mb", out.UsedMB)
      .status();
}

VDFT_RECORD(StatsBandwidth) {
  VDFT_OBJECT_PRELUDE("StatsBandwidth");
  return m("used_mb", out.UsedMB)("bytes_in", out.BytesIn)("bytes_out", out.BytesOut)("today_bytes", out.TodayBytes)(
              "current_mbps", out.CurrentMbps)("peak_mbps", out.PeakMbps)("peak_hour", out.PeakHour)(
              "daily_days", out.DailyDays)("daily", out.Daily)
      .status();
}

VDFT_RECORD(StatsNode) {
  VDFT_OBJECT_PRELUDE("StatsNode");
  return m("name", out.Name)("region", out.Region)("region_flag", out.RegionFlag)("country", out.Country)(
              "status", out.Status)
      .status();
}

VDFT_RECORD(Stats) {
  VDFT_OBJECT_PRELUDE("Stats");
  return m("tunnels", out.Tunnels)("bandwidth", out.Bandwidth)("plan", out.Plan)("node", out.Node).status();
}

VDFT_RECORD(StatsResponse) {
  VDFT_OBJECT_PRELUDE("StatsResponse");
  return m("success", out.Success)("stats", out.Stats_).status();
}

// Holds the nested "cli" object until it is flattened. As the type itself lives in this unnamed
// namespace, argument-dependent lookup finds its decoder, and it needs no line in the list above.
struct CliVersion {
  std::string version;
  bool required = false;
};

VDFT_RECORD(CliVersion) {
  VDFT_OBJECT_PRELUDE("cli");
  return m("version", out.version)("required", out.required).status();
}

VDFT_RECORD(VersionsResponse) {
  VDFT_OBJECT_PRELUDE("VersionsResponse");
  CliVersion cli;
  // The output is written after the nested object has decoded in full. A missing "cli" gives an
  // empty version that is not required.
  if (auto s = m("cli", cli).status(); !s) return s;
  out.CLIVersion = cli.version;
  out.CLIRequired = cli.required;
  return {};
}

// Holds the "availability" object on its way into RemoteStatus.
struct RemoteAvailabilityWire {
  bool available = false;
  std::string code;
};

VDFT_RECORD(RemoteAvailabilityWire) {
  VDFT_OBJECT_PRELUDE("availability");
  return m("available", out.available)("code", out.code).status();
}

// "remote" fills the first three fields; the sibling "availability" the other two.
VDFT_RECORD(RemoteStatus) {
  VDFT_OBJECT_PRELUDE("RemoteStatus");
  // Read by hand because its members land directly in out, with no record of their own in between.
  // The fixed path "remote" fits because this decoder runs on the root of a body.
  auto remote = v.find("remote");
  if (remote != v.end() && !remote->is_null()) {
    if (!remote->is_object()) return fail(mismatch(*remote, "remote", "object"));
    Members r(*remote, "remote");
    if (auto s = r("enabled", out.Enabled)("enabled_at", out.EnabledAt)("capabilities", out.Capabilities).status();
        !s) {
      return s;
    }
  }
  // If "availability" is missing, these defaults report the feature as unavailable with no code,
  // whatever "enabled" says.
  RemoteAvailabilityWire a;
  if (auto s = m("availability", a).status(); !s) return s;
  out.Available = a.available;
  out.AvailabilityCode = a.code;
  return {};
}

VDFT_RECORD(RemotePollResponse) {
  VDFT_OBJECT_PRELUDE("RemotePoll");
  return m("success", out.Success)("command", out.Command)("poll_after_ms", out.PollAfterMs)(
              "server_time", out.ServerTime)
      .status();
}

// Starts with an empty path, so messages are relative to v even when v was taken from a larger
// document. A null v succeeds and gives the zero record.
template <class T>
Result<T> decodeValue(const Json& v) {
  T out{};
  if (auto s = dec(v, out, std::string()); !s) return fail(s.error());
  return out;
}

// A parse error is passed on as it is. The parsed value lives until decodeValue returns, which the
// references held by Members rely on.
template <class T>
Result<T> decodeBody(std::string_view body) {
  auto j = parseJson(body);
  if (!j) return fail(j.error());
  return decodeValue<T>(*j);
}

// Heartbeat maps arrive as an object, null, or an empty array.
template <class T>
Status heartbeatMap(const Json& obj, std::string_view key, std::map<std::string, T>& out) {
  // Missing, null and [] all leave the map as it was, which is empty for a fresh response.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  Status s;
  if (it->is_array()) {
    // An array with elements has no keys to map, so it is an error and not an empty map.
    if (!it->empty()) s = fail(Error("expected an object or an empty array", "decode"));
  } else {
    s = dec(*it, out, std::string(key));
  }
  // Puts the key in front because the array error does not name it. A bad entry is therefore named
  // twice: "tunnel_epochs: json: cannot unmarshal string into tunnel_epochs.t1 of type int64". The
  // inner error is kept as the cause.
  if (!s) return fail(Error::withCause(std::string(key) + ": " + s.error().message(), s.error(), "decode"));
  return {};
}

}  // namespace

Result<FlexInt> decodeFlexInt(const Json& v) {
  FlexInt out;
  // A bare value has no member name, so messages call it "value".
  if (auto s = flexInt(v, out, "value"); !s) return fail(s.error());
  return out;
}
Result<FlexFloat> decodeFlexFloat(const Json& v) {
  FlexFloat out;
  if (auto s = dec(v, out, "value"); !s) return fail(s.error());
  return out;
}
// The variants taking a Json value serve callers that have already parsed the document; those
// taking a body also report parse errors.
Result<Tunnel> decodeTunnel(const Json& v) { return decodeValue<Tunnel>(v); }
Result<TunnelListResponse> decodeTunnelList(std::string_view body) { return decodeBody<TunnelListResponse>(body); }
Result<TunnelResponse> decodeTunnelResponse(std::string_view body) { return decodeBody<TunnelResponse>(body); }
Result<TunnelEndpoint> decodeTunnelEndpoint(std::string_view body) { return decodeBody<TunnelEndpoint>(body); }
Result<WorkspaceListResponse> decodeWorkspaceList(std::string_view body) {
  return decodeBody<WorkspaceListResponse>(body);
}
Result<DeviceCodeResponse> decodeDeviceCode(std::string_view body) { return decodeBody<DeviceCodeResponse>(body); }
Result<AuthResponse> decodeAuthResponse(std::string_view body) { return decodeBody<AuthResponse>(body); }
Result<DeviceInfo> decodeDeviceInfo(const Json& v) { return decodeValue<DeviceInfo>(v); }
Result<DevicePolicy> decodeDevicePolicy(const Json& v) { return decodeValue<DevicePolicy>(v); }
Result<RemoteCommand> decodeRemoteCommand(const Json& v) { return decodeValue<RemoteCommand>(v); }
Result<RuntimeLease> decodeRuntimeLease(const Json& v) { return decodeValue<RuntimeLease>(v); }
Result<StatsResponse> decodeStatsResponse(std::string_view body) { return decodeBody<StatsResponse>(body); }
Result<VersionsResponse> decodeVersions(std::string_view body) { return decodeBody<VersionsResponse>(body); }
Result<RemoteStatus> decodeRemoteStatus(std::string_view body) { return decodeBody<RemoteStatus>(body); }
Result<RemotePollResponse> decodeRemotePoll(std::string_view body) { return decodeBody<RemotePollResponse>(body); }

Result<HeartbeatResponse> decodeHeartbeat(std::string_view body) {
  auto j = parseJson(body);
  if (!j) return fail(j.error());
  // Stricter than decodeBody: a body of null is an error here, not a zero record. The check also
  // guarantees the object that Members and heartbeatMap search.
  if (!j->is_object()) return fail(mismatch(*j, "HeartbeatResponse", "object"));
  HeartbeatResponse out;
  Members m(*j, "");
  if (auto s = m("success", out.Success)("tunnel_epochs_complete", out.TunnelEpochsComplete).status(); !s) {
    return fail(s.error());
  }
  if (auto s = heartbeatMap(*j, "tunnel_epochs", out.TunnelEpochs); !s) return fail(s.error());
  if (auto s = heartbeatMap(*j, "tunnel_statuses", out.TunnelStatuses); !s) return fail(s.error());
  return out;
}

// Answers true when both device ids are known and differ: with "a" as the last device, asking for
// "b" gives true and asking for "a" gives false. A missing id on either side gives false, so false
// does not mean that the tunnel is stopped. It goes by the last device, not by Runtime.Device.
bool Tunnel::RunningElsewhere(const std::string& deviceID) const {
  return IsLive && !deviceID.empty() && Last.has_value() && !Last->DeviceID.empty() && Last->DeviceID != deviceID;
}

}  // namespace vdft::api
