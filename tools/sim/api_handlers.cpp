// The simulated service's API: one handler per resource, each called with the state lock
// held. Answers follow what the client relies on; error bodies carry "error" and, where the
// client acts on them, "error_code".
#include <algorithm>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/time_text.hpp"
#include "base/strings.hpp"
#include "sim/sim_state.hpp"

namespace vdft::sim {

namespace {

SimResponse json(int status, const OrderedJson& body) { return SimResponse{status, jsonCompact(body), "application/json"}; }

// "error_code" is left out when code is empty, so a client can tell an error without a code from
// one with a code.
SimResponse error(int status, const std::string& message, const std::string& code = "") {
  OrderedJson j;
  j["error"] = message;
  if (!code.empty()) j["error_code"] = code;
  return json(status, j);
}

std::string str(const Json& body, const char* key) {
  std::string out;
  readMember(body, key, out);
  return out;
}

// Each byte becomes two digits, so randomHex(16) returns 32 characters. The generator is seeded
// once per thread and then carried on, so successive calls continue one sequence.
std::string randomHex(int bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

// An empty map goes out as [] when the service's quirk is on.
OrderedJson mapOrArray(const OrderedJson& m, bool quirk) {
  // With the quirk on, {} becomes []; with it off, {} stays {}. A map with entries, such as {"t1":
  // 3}, passes unchanged in both cases.
  if (m.empty() && quirk) return OrderedJson::array();
  return m.empty() ? OrderedJson::object() : m;
}

// Once a command has one of these states, remoteAck no longer changes it.
bool isFinal(const std::string& s) {
  return s == "succeeded" || s == "failed" || s == "expired" || s == "canceled";
}

}  // namespace

// Holds the lock for the whole request, so handlers may keep pointers and references into the maps
// until they return. The body is parsed first, then the paths without a token are tried, then
// authenticate fills the Caller that the remaining handlers depend on.
SimResponse SimState::handle(const SimRequest& req) {
  std::lock_guard lock(mu_);
  Json body = Json::object();
  if (!trim(req.body).empty()) {
    auto parsed = parseJson(req.body);
    // This check comes before authentication, so a malformed body gets 400 even when the token is
    // missing or expired.
    if (!parsed || !parsed->is_object()) return error(400, "request body must be a JSON object", "bad_request");
    body = std::move(*parsed);
  }
  const std::string& m = req.method;
  const std::string& p = req.path;

  // Paths that need no bearer token.
  if (m == "GET" && p == "/api/versions") return versions();
  // The download host shares the simulator's port.
  if (m == "GET" && p.starts_with("/download/")) return download(p.substr(std::string("/download/").size()));
  if (m == "POST" && p == "/api/agent/device/code") return deviceCode(req, body);
  if (m == "POST" && p == "/api/agent/device/token") return deviceToken(req, body);
  if (m == "POST" && p == "/api/agent/auth") return passwordAuth(req, body);
  if (m == "POST" && p == "/api/agent/refresh") return refresh(req, body);

  Caller c;
  // A value here is the finished refusal; an empty optional means c has been filled in.
  if (auto denied = authenticate(req, c)) return *denied;

  // The optional second group selects the reply: "/api/agent/tunnel/t1" gives the full record and
  // "/api/agent/tunnel/t1/endpoint" only the connection data.
  static const std::regex tunnelRe("^/api/agent/tunnel/([^/]+)(/endpoint)?$");
  static const std::regex ackRe("^/api/agent/remote/commands/([^/]+)/ack$");
  static const std::regex acquireRe("^/api/agent/runtime/tunnels/([^/]+)/lease$");
  static const std::regex leaseRe("^/api/agent/runtime/leases/([^/]+)/(renew|release)$");
  std::smatch g;
  if (m == "GET" && p == "/api/agent/workspaces") return workspaces(c);
  if (m == "GET" && p == "/api/agent/tunnels") return tunnelList(req, c);
  if (m == "GET" && std::regex_match(p, g, tunnelRe)) return tunnelDetail(c, g[1], g[2].matched);
  if (m == "POST" && p == "/api/agent/heartbeat") return heartbeat(c, body);
  if (m == "GET" && p == "/api/agent/remote") return remoteStatus(c);
  if (m == "PUT" && p == "/api/agent/remote/consent") return remoteConsent(c, body);
  if (m == "POST" && p == "/api/agent/remote/commands/poll") return remotePoll(c);
  if (m == "POST" && std::regex_match(p, g, ackRe)) return remoteAck(c, g[1], body);
  if (m == "POST" && std::regex_match(p, g, acquireRe)) return leaseAcquire(c, g[1]);
  if (m == "POST" && std::regex_match(p, g, leaseRe)) {
    // leaseRe admits only "renew" and "release", so anything other than renew is a release.
    return g[2] == "renew" ? leaseRenew(c, g[1], body) : leaseRelease(c, g[1], body);
  }
  if (m == "GET" && p == "/api/agent/stats") return stats(c);
  return error(404, "not found", "not_found");
}

// Resolves the token to an account, then works out which device and workspace the request speaks
// for. Returns a reply when the request is refused and nullopt when out is complete.
std::optional<SimResponse> SimState::authenticate(const SimRequest& req, Caller& out) {
  auto h = req.headers.find("authorization");
  if (h == req.headers.end() || !startsWith(h->second, "Bearer ")) return error(401, "missing bearer token");
  // "Bearer " has seven characters, so "Bearer at_12" is looked up as "at_12".
  auto t = accessTokens_.find(h->second.substr(7));
  // Expired and unknown tokens get the same answer, with a code that a missing header does not
  // carry.
  if (t == accessTokens_.end() || t->second.expired) return error(401, "token expired or invalid", "invalid_token");
  auto a = accounts_.find(t->second.userId);
  if (a == accounts_.end()) return error(401, "account no longer exists", "invalid_token");
  out.userId = a->first;
  // Points into accounts_, so it is valid only while the entry exists and the lock is held.
  out.account = &a->second;
  // The token's device is the weakest source. With d1 in the token, d2 in the header and d3 in the
  // query, the caller acts as d3. Empty values are passed over.
  out.deviceId = t->second.deviceId;
  if (auto d = req.headers.find("x-device-id"); d != req.headers.end() && !d->second.empty()) out.deviceId = d->second;
  if (auto q = req.query.find("device_id"); q != req.query.end() && !q->second.empty()) out.deviceId = q->second;
  // The account's current workspace applies unless the header names another one for this request.
  out.workspace = a->second.currentWorkspace;
  if (auto w = req.headers.find("x-workspace-id"); w != req.headers.end() && !w->second.empty()) {
    out.workspace = w->second;
  }
  // The workspace listing is exempt from the membership test. Otherwise a client whose chosen
  // workspace has gone could not fetch the list it needs to pick a new one.
  if (req.path != "/api/agent/workspaces") {
    const auto& ws = a->second.workspaces;
    bool member = std::any_of(ws.begin(), ws.end(), [&](const api::Workspace& w) { return w.Key == out.workspace; });
    if (!member) return error(403, "workspace " + out.workspace + " is not available", "workspace_forbidden");
  }
  return std::nullopt;
}

// Stores a new access and refresh token bound to the same user and device. Earlier tokens stay in
// the maps, so a second login does not end the first one.
std::pair<std::string, std::string> SimState::issueTokens(const std::string& userId, const std::string& deviceId) {
  std::string access = "at_" + randomHex(16);
  std::string refresh = "rt_" + randomHex(16);
  accessTokens_[access] = TokenInfo{userId, deviceId, false};
  refreshTokens_[refresh] = TokenInfo{userId, deviceId, false};
  return {access, refresh};
}

// Creates or updates the device and makes it active. It also clears an earlier stop code, so
// signing in again brings a stopped device back.
Device& SimState::registerDevice(const std::string& userId, const std::string& deviceId, const std::string& name,
                                 const std::string& platform, const std::string& appVersion) {
  auto a = accounts_.find(userId);
  if (a != accounts_.end() && planOf(a->second).singleActiveDevice) {
    for (auto& [id, d] : devices_) {
      // On a single-device plan the user's other devices are switched off here, and their next
      // heartbeat is refused with device_inactive.
      if (d.userId == userId && id != deviceId) d.active = false;
    }
  }
  Device& d = devices_[deviceId];
  d.deviceId = deviceId;
  d.userId = userId;
  // Empty strings mean the client did not say, so the known name, platform and version are kept.
  if (!name.empty()) d.name = name;
  if (!platform.empty()) d.platform = platform;
  if (!appVersion.empty()) d.appVersion = appVersion;
  d.active = true;
  d.stoppedCode.clear();
  d.lastSeen = now();
  return d;
}

const Plan& SimState::planOf(const Account& a) const {
  auto it = plans_.find(a.planId);
  // An unknown plan id falls back to plan_free. That plan must exist, since at() throws when it is
  // missing.
  return it != plans_.end() ? it->second : plans_.at("plan_free");
}

api::DevicePolicy SimState::policyFor(const Account& a) const {
  const Plan& p = planOf(a);
  return api::DevicePolicy{p.name, p.singleActiveDevice, p.maxActiveDevices, p.remoteControlAvailable,
                           p.remoteControlCode};
}

// Each call issues new tokens, so callers finish their checks and register the device first.
api::AuthResponse SimState::authResponse(const Account& a, const std::string& deviceId) {
  auto [access, refresh] = issueTokens(a.userId, deviceId);
  return api::AuthResponse{access, refresh, a.userId, a.username, a.email, planOf(a).name, policyFor(a)};
}

namespace {
OrderedJson encodeAuth(const api::AuthResponse& r) {
  OrderedJson j;
  j["token"] = r.Token;
  j["refresh_token"] = r.RefreshToken;
  j["user_id"] = r.UserID;
  j["username"] = r.Username;
  j["email"] = r.Email;
  j["plan_name"] = r.PlanName;
  j["device_policy"] = api::encodeDevicePolicy(r.Policy);
  return j;
}
}  // namespace

SimResponse SimState::deviceCode(const SimRequest& req, const Json& body) {
  DeviceCode c;
  c.deviceCode = "dc_" + randomHex(16);
  std::string hex = randomHex(4);
  for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.userCode = hex.substr(0, 4) + "-" + hex.substr(4, 4);
  c.deviceId = str(body, "device_id");
  c.deviceName = str(body, "device_name");
  c.platform = str(body, "platform");
  c.appVersion = str(body, "app_version");
  if (c.deviceId.empty()) return error(400, "device_id is required", "bad_request");
  if (!settings_.autoApproveUserId.empty() && accounts_.count(settings_.autoApproveUserId))
    c.approvedUser = settings_.autoApproveUserId;
  // Tests send expiries up to the 64-bit limit; the simulator's own clock stops at a century.
  const std::int64_t expiresIn =
      settings_.deviceCodeExpiresIn > 0 ? std::min<std::int64_t>(settings_.deviceCodeExpiresIn, 100LL * 365 * 86400) : 600;
  c.expires = now() + std::chrono::seconds(expiresIn);
  OrderedJson j;
  j["device_code"] = c.deviceCode;
  j["user_code"] = c.userCode;
  j["verification_uri"] = req.baseUrl + "/device";
  j["verification_uri_complete"] = req.baseUrl + "/device?code=" + c.userCode;
  j["expires_in"] = settings_.deviceCodeExpiresIn;
  j["interval"] = settings_.deviceCodeInterval;
  deviceCodes_[c.deviceCode] = c;
  return json(200, j);
}

// Answers one poll of the device flow. Denial and expiry come first, because they end the flow
// whatever else is set; then slow_down, then pending, and only an approved code yields tokens.
SimResponse SimState::deviceToken(const SimRequest&, const Json& body) {
  auto it = deviceCodes_.find(str(body, "device_code"));
  if (it == deviceCodes_.end()) return error(400, "expired_token");
  DeviceCode& c = it->second;
  if (c.denied) return error(400, "access_denied");
  if (c.expired || now() >= c.expires) return error(400, "expired_token");
  // The flag serves one poll: that poll gets slow_down, even if the code is approved, and the next
  // one goes on to the checks below.
  if (c.slowDown) {
    c.slowDown = false;
    return error(400, "slow_down");
  }
  if (c.approvedUser.empty()) return error(400, "authorization_pending");
  auto a = accounts_.find(c.approvedUser);
  if (a == accounts_.end()) return error(400, "access_denied");
  // Copied because c refers into the entry erased below, while the reply still needs the device
  // id.
  std::string deviceId = c.deviceId;
  registerDevice(a->first, deviceId, c.deviceName, c.platform, c.appVersion);
  deviceCodes_.erase(it);  // a device code is exchanged once
  return json(200, encodeAuth(authResponse(a->second, deviceId)));
}

SimResponse SimState::passwordAuth(const SimRequest&, const Json& body) {
  std::string email = str(body, "email");
  const Account* acct = nullptr;
  // Compares emails without regard to case and runs to the end, so if two accounts share an
  // address the later one in the map is used.
  for (const auto& [id, a] : accounts_) {
    if (equalFold(a.email, email)) acct = &a;
  }
  // An unknown email, a wrong password and an account without a password get the same answer. The
  // empty test matters because a request without "password" would otherwise match an account that
  // has none.
  if (acct == nullptr || acct->password.empty() || acct->password != str(body, "password")) {
    return error(400, "invalid email or password", "invalid_credentials");
  }
  std::string deviceId = str(body, "device_id");
  if (deviceId.empty()) return error(400, "device_id is required", "bad_request");
  bool confirm = false;
  readMember(body, "confirm_device_switch", confirm);
  // On a single-device plan, the first other active device of this user stops the login with 409
  // until the client repeats it with confirm_device_switch. That second call reaches
  // registerDevice, which switches the other device off.
  if (planOf(*acct).singleActiveDevice && !confirm) {
    for (const auto& [id, d] : devices_) {
      if (d.userId != acct->userId || id == deviceId || !d.active) continue;
      OrderedJson j;
      j["error"] = "another device is active on this plan";
      j["error_code"] = "device_switch_confirmation_required";
      j["requires_confirmation"] = true;
      // The device counts as online if it was seen less than 90 seconds ago: 60 seconds gives
      // true, exactly 90 gives false.
      j["active_device"] = api::encodeDeviceInfo(
          api::DeviceInfo{id, id, d.name, d.platform, d.appVersion, now() - d.lastSeen < std::chrono::seconds(90),
                          api::formatRFC3339UTC(d.lastSeen)});
      j["device_policy"] = api::encodeDevicePolicy(policyFor(*acct));
      return json(409, j);
    }
  }
  registerDevice(acct->userId, deviceId, str(body, "device_name"), str(body, "platform"), str(body, "app_version"));
  return json(200, encodeAuth(authResponse(*acct, deviceId)));
}

SimResponse SimState::refresh(const SimRequest&, const Json& body) {
  auto it = refreshTokens_.find(str(body, "refresh_token"));
  if (it == refreshTokens_.end() || it->second.expired) return error(401, "invalid refresh token", "invalid_token");
  // Copied because rotation erases the entry that it points to, and the new token needs the same
  // user and device.
  TokenInfo info = it->second;
  auto a = accounts_.find(info.userId);
  if (a == accounts_.end()) return error(401, "account no longer exists", "invalid_token");
  std::string access = "at_" + randomHex(16);
  accessTokens_[access] = TokenInfo{info.userId, info.deviceId, false};
  std::string newRefresh;
  // With rotation the old refresh token stops working at once and a new one takes its place.
  // Without it the same token can be used again and newRefresh stays empty.
  if (settings_.rotateRefreshTokens) {
    refreshTokens_.erase(it);
    newRefresh = "rt_" + randomHex(16);
    refreshTokens_[newRefresh] = info;
  }
  OrderedJson j;
  j["token"] = access;
  // Empty when the setting is off, and also when nothing was rotated. The client then has no
  // replacement token to store.
  j["refresh_token"] = settings_.refreshReturnsRefreshToken ? newRefresh : "";
  j["user_id"] = a->second.userId;
  j["username"] = a->second.username;
  j["email"] = a->second.email;
  j["plan_name"] = planOf(a->second).name;
  return json(200, j);
}

SimResponse SimState::workspaces(const Caller& c) {
  OrderedJson list = OrderedJson::array();
  for (const auto& w : c.account->workspaces) {
    // "selected" follows the account's current workspace, not the x-workspace-id header of this
    // request.
    list.push_back(OrderedJson{{"key", w.Key}, {"type", w.Type}, {"id", w.ID}, {"name", w.Name},
                               {"role", w.Role}, {"selected", w.Key == c.account->currentWorkspace}});
  }
  return json(200, OrderedJson{{"current_workspace", c.account->currentWorkspace}, {"workspaces", list}});
}

// Builds the record as clients see it: a copy of the stored one with the live state from leases
// and heartbeats laid over it. The stored record is not changed.
api::Tunnel SimState::wireTunnel(const Tunnel& t) const {
  api::Tunnel r = t.record;
  const Lease* lease = liveLease(r.ID);
  // Live: leased, or reported active in a recent heartbeat.
  const Device* runner = nullptr;
  for (const auto& [id, d] : devices_) {
    // A reported tunnel counts for 90 seconds after the device's last heartbeat, so it drops out
    // by itself when the device falls silent. The device holding the lease counts without that
    // limit.
    bool reported = std::find(d.activeTunnels.begin(), d.activeTunnels.end(), r.ID) != d.activeTunnels.end();
    if ((lease != nullptr && lease->deviceId == id) || (reported && now() - d.lastSeen < std::chrono::seconds(90))) {
      runner = &d;
    }
  }
  r.IsLive = runner != nullptr;
  if (runner != nullptr) {
    r.Last = api::LastDevice{runner->deviceId, runner->deviceId, runner->name, runner->platform,
                             api::formatRFC3339UTC(runner->lastSeen)};
  }
  // Running requires a lease, so a tunnel known only from a heartbeat is live but not running.
  r.Runtime.IsRunning = lease != nullptr;
  if (lease != nullptr) {
    r.Runtime.Generation = lease->generation;
    r.Runtime.LeaseExpiresAt = api::formatRFC3339UTC(lease->expires);
    r.RuntimeGeneration = lease->generation;
    if (runner != nullptr) {
      r.Runtime.Device = api::RemoteDeviceInfo{runner->deviceId, runner->deviceId, runner->name, runner->platform,
                                               runner->appVersion, runner->active, true, runner->remoteEnabled,
                                               !runner->capabilities.empty(), runner->capabilities,
                                               api::formatRFC3339UTC(runner->lastSeen)};
    }
  }
  return r;
}

Tunnel* SimState::visibleTunnel(const Caller& c, const std::string& id) {
  auto it = tunnels_.find(id);
  // A missing tunnel, another user's and one in another workspace all give null, so callers answer
  // the same 404 and do not reveal which it was.
  if (it == tunnels_.end() || it->second.userId != c.userId || it->second.workspace != c.workspace) return nullptr;
  return &it->second;
}

SimResponse SimState::tunnelList(const SimRequest& req, const Caller& c) {
  std::int64_t limit = 100, offset = 0;
  // Text that is not a number reads as 0, so "limit=abc" becomes 1 and "offset=-5" becomes 0.
  if (auto it = req.query.find("limit"); it != req.query.end()) limit = std::max<std::int64_t>(1, std::atoll(it->second.c_str()));
  if (auto it = req.query.find("offset"); it != req.query.end()) offset = std::max<std::int64_t>(0, std::atoll(it->second.c_str()));
  std::vector<const Tunnel*> mine;
  // tunnelOrder_ fixes the order, which keeps pages consistent between calls. Each id in it must
  // also be in tunnels_, or at() throws.
  for (const auto& id : tunnelOrder_) {
    const Tunnel& t = tunnels_.at(id);
    if (t.userId == c.userId && t.workspace == c.workspace) mine.push_back(&t);
  }
  OrderedJson list = OrderedJson::array();
  // Paging runs over the filtered list. With five tunnels, limit 2 and offset 4, one tunnel is
  // returned and the total is still 5; an offset past the end gives an empty list.
  for (std::int64_t i = offset; i < static_cast<std::int64_t>(mine.size()) && i < offset + limit; ++i) {
    list.push_back(api::encodeTunnel(wireTunnel(*mine[static_cast<std::size_t>(i)])));
  }
  const Plan& plan = planOf(*c.account);
  OrderedJson j;
  j["success"] = true;
  j["tunnels"] = list;
  j["plan"] = OrderedJson{{"name", plan.name}, {"id", plan.id}};
  if (settings_.includePagination) {
    j["pagination"] = OrderedJson{{"limit", limit}, {"offset", offset}, {"total", static_cast<std::int64_t>(mine.size())}};
  }
  return json(200, j);
}

SimResponse SimState::tunnelDetail(const Caller& c, const std::string& id, bool endpoint) {
  Tunnel* t = visibleTunnel(c, id);
  if (t == nullptr) return error(404, "tunnel not found", "tunnel_not_found");
  api::Tunnel r = wireTunnel(*t);
  if (!endpoint) return json(200, OrderedJson{{"success", true}, {"tunnel", api::encodeTunnel(r)}});
  api::TunnelEndpoint e;
  e.TunnelID = r.ID;
  e.ControlHost = r.ControlHost;
  e.ControlMode = r.ControlMode;
  e.UpgradeRequired = r.UpgradeRequired;
  e.RemotePort = r.RemotePort;
  e.Protocol = r.Protocol;
  e.Status = r.Status;
  e.ConfigEpoch = r.ConfigEpoch;
  e.ExtraPorts = r.ExtraPorts;
  e.RuntimeGeneration = r.RuntimeGeneration;
  // Either condition makes the tunnel a leased one, whose own control token is not handed out. A
  // caller without the lease still gets 200, but no token is filled in.
  bool leased = r.ControlMode == "lease_v1" || r.UpgradeRequired;
  if (!leased) {
    e.ControlToken = r.ControlToken;
  } else if (const Lease* l = liveLease(id); l != nullptr && l->deviceId == c.deviceId) {
    e.ControlToken = l->controlToken;  // only the lease holder learns the leased token
  }
  return json(200, api::encodeTunnelEndpoint(e));
}

// Records what a device is running and answers with the epoch and status of each tunnel in the
// caller's workspace, from which a client can spot changes.
SimResponse SimState::heartbeat(const Caller& c, const Json& body) {
  std::string deviceId = str(body, "device_id");
  // The device named in the body wins over the one authenticate worked out.
  if (deviceId.empty()) deviceId = c.deviceId;
  auto it = devices_.find(deviceId);
  if (it == devices_.end() || it->second.userId != c.userId) {
    return error(403, "device is not registered for this account", "device_required");
  }
  Device& d = it->second;
  // Tested before the active flag, so a stopped device learns its specific code and not the
  // general device_inactive.
  if (!d.stoppedCode.empty()) return error(403, "device was stopped: " + d.stoppedCode, d.stoppedCode);
  if (!d.active) return error(403, "device is inactive: another device is active on this plan", "device_inactive");
  // Each heartbeat replaces the whole list. One without "active_tunnels" therefore says that
  // nothing is running.
  d.activeTunnels.clear();
  if (auto a = body.find("active_tunnels"); a != body.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) d.activeTunnels.push_back(v.get<std::string>());
    }
  }
  if (auto p = str(body, "platform"); !p.empty()) d.platform = p;
  if (auto v = str(body, "app_version"); !v.empty()) d.appVersion = v;
  // Set only after the checks, so a refused heartbeat does not extend the 90 second window that
  // wireTunnel uses.
  d.lastSeen = now();
  ++d.heartbeats;
  OrderedJson epochs = OrderedJson::object(), statuses = OrderedJson::object();
  for (const auto& id : tunnelOrder_) {
    const Tunnel& t = tunnels_.at(id);
    if (t.userId != c.userId || t.workspace != c.workspace) continue;
    epochs[id] = t.record.ConfigEpoch;
    statuses[id] = t.record.Status;
  }
  OrderedJson j;
  j["success"] = true;
  j["tunnel_epochs"] = mapOrArray(epochs, settings_.emptyMapsAsArrays);
  j["tunnel_statuses"] = mapOrArray(statuses, settings_.emptyMapsAsArrays);
  j["tunnel_epochs_complete"] = settings_.epochsComplete;
  return json(200, j);
}

SimResponse SimState::remoteStatus(const Caller& c) {
  const Plan& plan = planOf(*c.account);
  auto it = devices_.find(c.deviceId);
  OrderedJson remote;
  // An unregistered device is not an error here; it is shown as disabled, with no time and no
  // capabilities.
  remote["enabled"] = it != devices_.end() && it->second.remoteEnabled;
  remote["enabled_at"] = it != devices_.end() ? it->second.remoteEnabledAt : "";
  OrderedJson caps = OrderedJson::array();
  if (it != devices_.end()) {
    for (const auto& cap : it->second.capabilities) caps.push_back(cap);
  }
  remote["capabilities"] = caps;
  // The code is empty when the plan includes remote control. Otherwise it is the plan's own code,
  // or plan_upgrade_required if the plan has none.
  OrderedJson avail{{"available", plan.remoteControlAvailable},
                    {"code", plan.remoteControlAvailable ? "" : (plan.remoteControlCode.empty() ? "plan_upgrade_required"
                                                                                               : plan.remoteControlCode)}};
  return json(200, OrderedJson{{"success", true}, {"remote", remote}, {"availability", avail}});
}

SimResponse SimState::remoteConsent(const Caller& c, const Json& body) {
  auto it = devices_.find(c.deviceId);
  if (it == devices_.end() || it->second.userId != c.userId) {
    return error(403, "device is not registered for this account", "device_required");
  }
  // Starts as false, so a request that does not state "enabled" withdraws the consent.
  bool enabled = false;
  readMember(body, "enabled", enabled);
  it->second.remoteEnabled = enabled;
  it->second.remoteEnabledAt = enabled ? api::formatRFC3339UTC(now()) : "";
  // Cleared first so that a request without capabilities leaves none behind from an earlier
  // consent.
  it->second.capabilities.clear();
  readMember(body, "capabilities", it->second.capabilities);
  return remoteStatus(c);
}

// Hands out at most one command per poll, the first deliverable one in commandOrder_. The plan is
// checked before the device's consent, so a plan without the feature hides the consent error.
SimResponse SimState::remotePoll(const Caller& c) {
  if (!planOf(*c.account).remoteControlAvailable) {
    return error(403, "remote control is not available on this plan", "feature_not_available");
  }
  auto d = devices_.find(c.deviceId);
  if (d == devices_.end() || !d->second.remoteEnabled) {
    return error(403, "remote control is disabled on this device", "remote_control_disabled");
  }
  OrderedJson j;
  j["success"] = true;
  // Stays null when no command is due, so the key is present in each successful reply.
  j["command"] = nullptr;
  // Commands are delivered until the device acknowledges them as running.
  for (const auto& id : commandOrder_) {
    auto& e = commands_.at(id);
    if (e.command.DeviceID != c.deviceId) continue;
    // A pending redelivery sends the command whatever its status and is used up by it. With one
    // redelivery on a succeeded command, the next poll returns it again and the poll after that
    // skips it.
    if (e.redeliveries > 0) {
      --e.redeliveries;
    } else if (e.command.Status != "queued") {
      continue;
    }
    ++e.deliveries;
    j["command"] = api::encodeRemoteCommand(e.command);
    break;
  }
  j["poll_after_ms"] = settings_.pollAfterMs;
  // The offset shifts only the time reported here: 60000 ms makes the service look one minute
  // ahead of its own clock.
  j["server_time"] = api::formatRFC3339UTC(now() + settings_.serverTimeOffset);
  return json(200, j);
}

SimResponse SimState::remoteAck(const Caller& c, const std::string& id, const Json& body) {
  auto it = commands_.find(id);
  if (it == commands_.end() || it->second.command.DeviceID != c.deviceId) {
    return error(404, "remote command not found", "command_not_found");
  }
  auto& e = it->second;
  std::string status = str(body, "status");
  Json result = Json::object();
  if (auto r = body.find("result"); r != body.end() && r->is_object()) result = *r;
  // Recorded before the status is judged, so late, repeated and unknown acknowledgements also show
  // up in the admin view.
  e.acks.push_back(AckRecord{status, result});
  auto& cmd = e.command;
  // A finished command keeps its result. A "running" that arrives after "succeeded" gets 200 and
  // the unchanged command, so a client may safely repeat an acknowledgement.
  if (!isFinal(cmd.Status)) {
    if (status == "running") {
      cmd.Status = "running";
      cmd.StartedAt = api::formatRFC3339UTC(now());
    } else if (isFinal(status)) {
      cmd.Status = status;
      cmd.FinishedAt = api::formatRFC3339UTC(now());
      cmd.Result = result;
      // Only a failure fills the error, taken from "code" and "detail" in the result.
      if (status == "failed") {
        cmd.Error_ = api::RemoteCommandError{str(result, "code"), str(result, "detail")};
      }
    } else {
      return error(400, "unknown command status " + status, "bad_request");
    }
  }
  return json(200, OrderedJson{{"success", true}, {"command", api::encodeRemoteCommand(cmd)}});
}

// Gives the calling device a new lease and ends any lease still in force on the tunnel, even one
// held by the same device.
SimResponse SimState::leaseAcquire(const Caller& c, const std::string& tunnelId) {
  Tunnel* t = visibleTunnel(c, tunnelId);
  if (t == nullptr) return error(404, "tunnel not found", "tunnel_not_found");
  if (t->record.Status != "active" && t->record.Status != "starting") {
    return error(409, "tunnel is not enabled", "tunnel_disabled");
  }
  std::int64_t generation = 1;
  for (auto& [id, l] : leases_) {
    if (l.tunnelId != tunnelId) continue;
    // Released and expired leases count too, so numbers for a tunnel keep rising: after
    // generations 1 and 2 the next is 3. Dropping old leases from the map could make a number
    // repeat.
    generation = std::max(generation, l.generation + 1);
    if (!l.released && now() < l.expires) {
      l.released = true;  // the newest acquisition takes the tunnel over
      l.releaseReason = "superseded";
    }
  }
  Lease l;
  l.leaseId = newId("lease");
  l.tunnelId = tunnelId;
  l.deviceId = c.deviceId;
  l.userId = c.userId;
  l.generation = generation;
  l.controlToken = "lct_" + randomHex(12);
  l.expires = now() + settings_.leaseTtl;
  leases_[l.leaseId] = l;
  // Kept on the record so that the last generation is still reported once the lease has ended.
  t->record.RuntimeGeneration = generation;
  return json(200, OrderedJson{{"success", true},
                               {"lease", api::encodeRuntimeLease({l.leaseId, l.generation,
                                                                  api::formatRFC3339UTC(l.expires), l.controlToken})}});
}

SimResponse SimState::leaseRenew(const Caller& c, const std::string& leaseId, const Json& body) {
  auto it = leases_.find(leaseId);
  if (it == leases_.end() || it->second.userId != c.userId) return error(404, "lease not found", "lease_not_found");
  Lease& l = it->second;
  std::int64_t generation = 0;
  readMember(body, "generation", generation);
  if (l.released) return error(409, "lease was released or taken over", "lease_superseded");
  if (now() >= l.expires) return error(410, "lease expired", "lease_expired");
  if (generation != l.generation) return error(409, "stale lease generation", "stale_lease_generation");
  l.expires = now() + settings_.leaseTtl;
  if (settings_.renewBumpsGeneration) {
    ++l.generation;
    if (auto t = tunnels_.find(l.tunnelId); t != tunnels_.end()) t->second.record.RuntimeGeneration = l.generation;
  }
  return json(200, OrderedJson{{"success", true},
                               {"lease", api::encodeRuntimeLease({l.leaseId, l.generation,
                                                                  api::formatRFC3339UTC(l.expires), l.controlToken})}});
}

SimResponse SimState::leaseRelease(const Caller& c, const std::string& leaseId, const Json& body) {
  auto it = leases_.find(leaseId);
  if (it == leases_.end() || it->second.userId != c.userId) return error(404, "lease not found", "lease_not_found");
  std::int64_t generation = 0;
  readMember(body, "generation", generation);
  // Keeps a request with an old generation from ending the lease. Expiry and an earlier release
  // are not looked at, so a repeated release also succeeds and replaces the reason.
  if (generation != it->second.generation) return error(409, "stale lease generation", "stale_lease_generation");
  // The entry is marked and not erased, because leaseAcquire derives the next generation from it.
  it->second.released = true;
  it->second.releaseReason = str(body, "reason");
  return json(200, OrderedJson{{"success", true}});
}

SimResponse SimState::stats(const Caller& c) {
  api::Stats s;
  // Stored figures belong to the user, and a user without any gets the defaults. The tunnel
  // numbers below are always counted afresh, for the caller's workspace only.
  if (auto it = stats_.find(c.userId); it != stats_.end()) s = it->second;
  const Plan& plan = planOf(*c.account);
  std::int64_t total = 0, active = 0;
  for (const auto& [id, t] : tunnels_) {
    if (t.userId != c.userId || t.workspace != c.workspace) continue;
    ++total;
    // Goes through wireTunnel so that "active" follows the same live rule as the tunnel list.
    if (wireTunnel(t).IsLive) ++active;
  }
  s.Tunnels.Total = total;
  s.Tunnels.Active = active;
  s.Tunnels.Limit = plan.tunnelLimit;
  s.Plan = api::PlanInfo{plan.name, plan.id};
  return json(200, OrderedJson{{"success", true}, {"stats", api::encodeStats(s)}});
}

SimResponse SimState::versions() {
  // The version comes from the settings, so an admin request with "cli_version" can announce a new
  // one; "required" is fixed at false.
  return json(200, OrderedJson{{"cli", OrderedJson{{"version", settings_.cliVersion}, {"required", false}}}});
}

}  // namespace vdft::sim
