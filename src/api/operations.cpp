// The service operations: one request each through Client::Do, then the record decoded.
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/escape.hpp"
#include "api/remote_command.hpp"
#include "base/strings.hpp"

namespace vdft::api {

namespace {

constexpr int kTunnelPageSize = 100;

Result<Json> parseObject(std::string_view body, std::string_view what) {
  auto j = parseJson(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) {
    return fail(Error(fmt::format("json: cannot unmarshal {} into {} of type object",
                                  j->is_array() ? "array" : "value", what),
                      "decode"));
  }
  return j;
}

// The named member of an object body, decoded with `decode`.
template <class T, class F>
Result<T> member(std::string_view body, std::string_view key, std::string_view what, F decode) {
  auto j = parseObject(body, what);
  if (!j) return fail(j.error());
  auto it = j->find(key);
  if (it == j->end()) return decode(Json(nullptr));
  auto r = decode(*it);
  if (!r) return fail(Error::withCause(std::string(key) + ": " + r.error().message(), r.error(), "decode"));
  return r;
}

}  // namespace

std::chrono::milliseconds remotePollDelay(std::int64_t pollAfterMs) {
  if (pollAfterMs >= 3'000 && pollAfterMs <= 30'000) return std::chrono::milliseconds(pollAfterMs);
  return std::chrono::milliseconds(4'000);
}

std::string Client::deviceQuery(char sep) const {
  std::string id = DeviceID();
  if (id.empty()) return {};
  return std::string(1, sep) + "device_id=" + queryEscape(id);
}

Result<DeviceCodeResponse> Client::RequestDeviceCode(const std::string& deviceID, const std::string& deviceName,
                                                     const std::string& platform, const std::string& appVersion) {
  OrderedJson body{{"device_id", deviceID},
                   {"device_name", deviceName},
                   {"platform", platform},
                   {"app_version", appVersion}};
  auto res = Do("POST", "/api/agent/device/code", body);
  if (!res) return fail(res.error());
  return decodeDeviceCode(*res);
}

Result<AuthResponse> Client::PollDeviceToken(const std::string& deviceCode) {
  auto res = Do("POST", "/api/agent/device/token", OrderedJson{{"device_code", deviceCode}});
  if (!res) {
    if (const APIError* e = asAPIError(res.error())) {
      for (std::string_view code : {kErrAuthorizationPending, kErrSlowDown, kErrAccessDenied, kErrExpiredToken}) {
        if (e->ErrorMessage == code) return fail(Error(std::string(code), std::string(code)));
      }
    }
    return fail(res.error());
  }
  return decodeAuthResponse(*res);
}

Result<AuthResponse> Client::Auth(const AuthRequest& req) {
  OrderedJson body{{"email", req.Email},           {"password", req.Password},
                   {"device_id", req.DeviceID},    {"device_name", req.DeviceName},
                   {"platform", req.Platform},     {"app_version", req.AppVersion}};
  if (req.ConfirmDeviceSwitch) body["confirm_device_switch"] = true;
  auto res = Do("POST", "/api/agent/auth", body);
  if (!res) return fail(res.error());
  return decodeAuthResponse(*res);
}

Result<TunnelList> Client::ListTunnels() {
  TunnelList out;
  std::int64_t offset = 0;
  for (;;) {
    std::string path = fmt::format("/api/agent/tunnels?limit={}&offset={}{}", kTunnelPageSize, offset, deviceQuery('&'));
    auto res = Do("GET", path, std::nullopt);
    if (!res) return fail(res.error());
    auto page = decodeTunnelList(*res);
    if (!page) return fail(page.error());
    if (offset == 0) {
      out.PlanName = page->Plan.Name;
      out.PlanID = page->Plan.ID;
    }
    std::size_t n = page->Tunnels.size();
    for (auto& t : page->Tunnels) out.Tunnels.push_back(std::move(t));
    std::int64_t total = page->Page.Total;
    if (n == 0) break;
    if (total > 0 && static_cast<std::int64_t>(out.Tunnels.size()) >= total) break;
    if (total <= 0 && n < static_cast<std::size_t>(kTunnelPageSize)) break;
    offset += static_cast<std::int64_t>(n);
  }
  return out;
}

Result<WorkspaceListResponse> Client::ListWorkspaces() {
  auto res = Do("GET", "/api/agent/workspaces", std::nullopt);
  if (!res) return fail(res.error());
  return decodeWorkspaceList(*res);
}

Result<Tunnel> Client::GetTunnel(const std::string& tunnelID) {
  auto res = Do("GET", "/api/agent/tunnel/" + pathEscape(tunnelID) + deviceQuery('?'), std::nullopt);
  if (!res) return fail(res.error());
  auto r = decodeTunnelResponse(*res);
  if (!r) return fail(r.error());
  return std::move(r->Tunnel_);
}

Result<TunnelEndpoint> Client::GetTunnelEndpoint(const std::string& tunnelID) {
  auto res = Do("GET", "/api/agent/tunnel/" + pathEscape(tunnelID) + "/endpoint" + deviceQuery('?'), std::nullopt);
  if (!res) return fail(res.error());
  return decodeTunnelEndpoint(*res);
}

Result<HeartbeatResponse> Client::Heartbeat(const std::string& deviceID, const std::vector<std::string>& active) {
  OrderedJson body;
  body["device_id"] = deviceID;
  body["active_tunnels"] = OrderedJson::array();
  for (const auto& id : active) body["active_tunnels"].push_back(id);
  if (auto p = Platform(); !p.empty()) body["platform"] = p;
  if (auto v = AppVersion(); !v.empty()) body["app_version"] = v;
  auto res = Do("POST", "/api/agent/heartbeat", body);
  if (!res) return fail(res.error());
  return decodeHeartbeat(*res);
}

Result<RemoteStatus> Client::GetRemoteStatus() {
  auto res = Do("GET", "/api/agent/remote", std::nullopt);
  if (!res) return fail(res.error());
  return decodeRemoteStatus(*res);
}

Result<RemoteStatus> Client::SetRemoteConsent(bool enabled) {
  OrderedJson body;
  body["enabled"] = enabled;
  body["capabilities"] = {"remote_control_v1", "runtime_lease_v1", "command_dedup_v1", "restart_agent_v1"};
  auto res = Do("PUT", "/api/agent/remote/consent", body);
  if (!res) return fail(res.error());
  return decodeRemoteStatus(*res);
}

RemotePoll Client::PollRemoteCommand() {
  RemotePoll out;
  auto res = Do("POST", "/api/agent/remote/commands/poll", OrderedJson::object());
  if (!res) {
    out.Err = res.error();
    return out;
  }
  auto poll = decodeRemotePoll(*res);
  if (!poll) {
    out.Err = poll.error();
    return out;
  }
  out.Command = std::move(poll->Command);
  std::int64_t pollAfter = poll->PollAfterMs;
  std::string serverTime = poll->ServerTime;
  out.Delay = remotePollDelay(pollAfter);
  if (auto t = parseRFC3339(serverTime)) out.ServerTime = *t;
  return out;
}

Result<RemoteCommand> Client::AckRemoteCommand(const std::string& commandID, const std::string& status,
                                               const Json& result) {
  OrderedJson body;
  body["status"] = status;
  body["result"] = result.is_object() ? OrderedJson::parse(result.dump()) : OrderedJson::object();
  auto res = Do("POST", "/api/agent/remote/commands/" + pathEscape(commandID) + "/ack", body);
  if (!res) return fail(res.error());
  return member<RemoteCommand>(*res, "command", "RemoteCommandAck", decodeRemoteCommand);
}

Result<RuntimeLease> Client::AcquireRuntimeLease(const std::string& tunnelID) {
  auto res = Do("POST", "/api/agent/runtime/tunnels/" + pathEscape(tunnelID) + "/lease", OrderedJson::object());
  if (!res) return fail(res.error());
  return member<RuntimeLease>(*res, "lease", "RuntimeLeaseResponse", decodeRuntimeLease);
}

Result<RuntimeLease> Client::RenewRuntimeLease(const std::string& leaseID, std::int64_t generation) {
  auto res = Do("POST", "/api/agent/runtime/leases/" + pathEscape(leaseID) + "/renew",
                OrderedJson{{"generation", generation}});
  if (!res) return fail(res.error());
  return member<RuntimeLease>(*res, "lease", "RuntimeLeaseResponse", decodeRuntimeLease);
}

Status Client::ReleaseRuntimeLease(const std::string& leaseID, std::int64_t generation) {
  auto res = Do("POST", "/api/agent/runtime/leases/" + pathEscape(leaseID) + "/release",
                OrderedJson{{"generation", generation}, {"reason", "client_stop"}});
  if (!res) return fail(res.error());
  return {};
}

Result<Stats> Client::GetStats() {
  auto res = Do("GET", "/api/agent/stats?days=1", std::nullopt);
  if (!res) return fail(res.error());
  auto r = decodeStatsResponse(*res);
  if (!r) return fail(r.error());
  return std::move(r->Stats_);
}

std::vector<std::int64_t> parseVersion(std::string_view v) {
  std::string s = trim(v);
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  std::vector<std::int64_t> out;
  for (const auto& piece : split(s, ".")) {
    std::int64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      if (n > (INT64_MAX - 9) / 10) break;  // absurdly long numbers saturate instead of overflowing
      n = n * 10 + (c - '0');
    }
    out.push_back(n);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

bool IsNewerVersion(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  std::size_t n = std::min(va.size(), vb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (va[i] != vb[i]) return va[i] > vb[i];
  }
  return va.size() > vb.size();
}

bool isReleaseVersion(std::string_view v) {
  // Wider than the form the build gives its own version (cmake/version_form.cmake: a digit
  // first, no "-"), so that every build's version passes, and the service's own spellings
  // ("v1.4.0", "1.4.0-rc1", which the version comparison reads) pass too. Nothing that could
  // drive a terminal or change a file name or URL does.
  constexpr std::size_t kMaxLength = 64;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto alnum = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (v.empty() || v.size() > kMaxLength || !alnum(v.front()) || !alnum(v.back())) return false;
  char prev = 0;
  for (char c : v) {
    if (!alnum(c) && c != '.' && c != '-' && c != '+' && c != '~') return false;
    if (c == '.' && prev == '.') return false;
    prev = c;
  }
  return true;
}

Result<std::string> CheckVersion(const std::string& primary, const std::string& secondary, ClientOptions options) {
  auto c = Client::New(primary, secondary, "", std::move(options));
  c->SetRequestTimeout(std::chrono::milliseconds(5'000));
  auto res = c->Do("GET", "/api/versions", std::nullopt);
  if (!res) return fail(res.error());
  auto v = decodeVersions(*res);
  if (!v) return fail(v.error());
  if (!v->CLIVersion.empty() && !isReleaseVersion(v->CLIVersion)) return fail("the service sent an invalid version");
  return v->CLIVersion;
}

}  // namespace vdft::api
