#include "sim/sim_state.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/time_text.hpp"
#include "base/strings.hpp"

namespace vdft::sim {

SimState::SimState() { plans_["plan_free"] = Plan{}; }

std::string SimState::newId(const std::string& prefix) {
  // Unique and readable; tunnel ids get 32 hex digits like the real service's UUIDs.
  ++seq_;
  if (prefix == "tunnel") return fmt::format("{:08x}{:024x}", 0x6fc20000u + seq_, seq_ * 7919);
  return fmt::format("{}_{:06}", prefix, seq_);
}

void SimState::addPlan(const Plan& p) {
  std::lock_guard lock(mu_);
  plans_[p.id] = p;
}

std::string SimState::addAccount(Account a) {
  std::lock_guard lock(mu_);
  if (a.userId.empty()) a.userId = newId("user");
  if (a.username.empty()) a.username = a.email.substr(0, a.email.find('@'));
  if (a.workspaces.empty()) {
    a.workspaces.push_back(api::Workspace{"personal", "personal", "ws_" + a.userId, "Personal", "owner", false});
  }
  std::string id = a.userId;
  accounts_[id] = std::move(a);
  return id;
}

std::pair<std::string, std::string> SimState::login(const std::string& userId, const std::string& deviceId,
                                                    const std::string& deviceName) {
  std::lock_guard lock(mu_);
  registerDevice(userId, deviceId, deviceName, "Linux amd64", "dev");
  return issueTokens(userId, deviceId);
}

void SimState::expireAccessTokens(const std::string& userId) {
  std::lock_guard lock(mu_);
  for (auto& [tok, info] : accessTokens_) {
    if (info.userId == userId) info.expired = true;
  }
}

void SimState::setCurrentWorkspace(const std::string& userId, const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = accounts_.find(userId); it != accounts_.end()) it->second.currentWorkspace = key;
}

std::string SimState::addTunnel(Tunnel t) {
  std::lock_guard lock(mu_);
  auto& r = t.record;
  if (r.ID.empty()) r.ID = newId("tunnel");
  if (r.Status.empty()) r.Status = "active";
  if (r.Protocol.empty()) r.Protocol = "tcp";
  if (r.ControlHost.empty()) r.ControlHost = "127.0.0.2";
  if (r.ControlToken.empty()) r.ControlToken = "ctl_" + r.ID;
  if (r.ConfigEpoch == 0) r.ConfigEpoch = 1;
  if (r.Subdomain.empty()) r.Subdomain = r.ID.substr(0, 8);
  if (r.ConnectionHost.empty()) r.ConnectionHost = r.Subdomain + ".play.veldrift.test";
  if (r.ConnectionAddress.empty()) r.ConnectionAddress = fmt::format("{}:{}", r.ConnectionHost, r.RemotePort.value);
  if (r.NodeName.empty()) r.NodeName = "node-" + r.ControlHost;
  if (r.CreatedAt.empty()) r.CreatedAt = api::formatRFC3339UTC(now());
  std::string id = r.ID;
  if (!tunnels_.count(id)) tunnelOrder_.push_back(id);
  tunnels_[id] = std::move(t);
  return id;
}

bool SimState::updateTunnel(const std::string& id, const std::function<void(api::Tunnel&)>& change) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  std::int64_t epoch = it->second.record.ConfigEpoch;
  change(it->second.record);
  it->second.record.ID = id;
  // An edit that sets the epoch itself keeps that value (tests pin epochs such as 0).
  if (it->second.record.ConfigEpoch == epoch) it->second.record.ConfigEpoch = epoch + 1;
  return true;
}

bool SimState::moveTunnel(const std::string& id, const std::string& nodeHost) {
  return updateTunnel(id, [&](api::Tunnel& t) {
    t.ControlHost = nodeHost;
    t.NodeName = "node-" + nodeHost;
  });
}

bool SimState::removeTunnel(const std::string& id) {
  std::lock_guard lock(mu_);
  if (tunnels_.erase(id) == 0) return false;
  std::erase(tunnelOrder_, id);
  return true;
}

std::optional<Tunnel> SimState::tunnel(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return std::nullopt;
  return it->second;
}

std::string SimState::queueRemoteCommand(const std::string& deviceId, const std::string& action,
                                         const std::string& tunnelId, Json payload, std::optional<SysTime> expiresAt) {
  std::lock_guard lock(mu_);
  RemoteCommandEntry e;
  e.command.ID = newId("cmd");
  e.command.Action = action;
  e.command.Status = "queued";
  e.command.DeviceID = deviceId;
  e.command.TunnelID = tunnelId;
  e.command.Payload = payload.is_object() ? std::move(payload) : Json::object();
  e.command.Result = Json::object();
  if (expiresAt) e.command.ExpiresAt = api::formatRFC3339UTC(*expiresAt);
  std::string id = e.command.ID;
  commandOrder_.push_back(id);
  commands_[id] = std::move(e);
  return id;
}

bool SimState::redeliverRemoteCommand(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = commands_.find(id);
  if (it == commands_.end()) return false;
  ++it->second.redeliveries;
  return true;
}

std::optional<RemoteCommandEntry> SimState::remoteCommand(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = commands_.find(id);
  if (it == commands_.end()) return std::nullopt;
  return it->second;
}

void SimState::setDeviceStopped(const std::string& deviceId, const std::string& errorCode) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(deviceId); it != devices_.end()) it->second.stoppedCode = errorCode;
}

std::optional<Device> SimState::device(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(deviceId);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<Lease> SimState::leases() const {
  std::lock_guard lock(mu_);
  std::vector<Lease> out;
  for (const auto& [id, l] : leases_) out.push_back(l);
  return out;
}

bool SimState::expireLease(const std::string& leaseId) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(leaseId);
  if (it == leases_.end()) return false;
  it->second.expires = now() - std::chrono::seconds(1);
  return true;
}

bool SimState::supersedeLease(const std::string& leaseId) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(leaseId);
  if (it == leases_.end()) return false;
  it->second.released = true;
  it->second.releaseReason = "superseded";
  return true;
}

bool SimState::refuseControl(const std::string& tunnelId, int times) {
  std::lock_guard lock(mu_);
  if (!tunnels_.contains(tunnelId)) return false;
  refuseControl_[tunnelId] = times;
  return true;
}

void SimState::setStats(const std::string& userId, const api::Stats& s) {
  std::lock_guard lock(mu_);
  stats_[userId] = s;
}

void SimState::updateSettings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(settings_);
}

namespace {
template <class Map, class F>
bool withUserCode(Map& codes, const std::string& userCode, F f) {
  for (auto& [dc, code] : codes) {
    if (code.userCode == userCode) {
      f(code);
      return true;
    }
  }
  return false;
}
}  // namespace

bool SimState::approveDeviceCode(const std::string& userCode, const std::string& userId) {
  std::lock_guard lock(mu_);
  if (!accounts_.count(userId)) return false;
  return withUserCode(deviceCodes_, userCode, [&](DeviceCode& c) { c.approvedUser = userId; });
}

bool SimState::denyDeviceCode(const std::string& userCode) {
  std::lock_guard lock(mu_);
  return withUserCode(deviceCodes_, userCode, [&](DeviceCode& c) { c.denied = true; });
}

bool SimState::expireDeviceCode(const std::string& userCode) {
  std::lock_guard lock(mu_);
  return withUserCode(deviceCodes_, userCode, [&](DeviceCode& c) { c.expired = true; });
}

void SimState::slowDownDeviceCode(const std::string& userCode) {
  std::lock_guard lock(mu_);
  withUserCode(deviceCodes_, userCode, [&](DeviceCode& c) { c.slowDown = true; });
}

std::vector<std::string> SimState::pendingUserCodes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [dc, c] : deviceCodes_) {
    if (c.approvedUser.empty() && !c.denied && !c.expired && now() < c.expires) out.push_back(c.userCode);
  }
  return out;
}

void SimState::addFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void SimState::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> SimState::takeFault(const std::string& server, const std::string& method,
                                         const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->server.empty() && it->server != server) continue;
    if (!it->method.empty() && it->method != method) continue;
    if (!startsWith(path, it->pathPrefix)) continue;
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void SimState::setRequestHook(std::function<void(const SimRequest&)> hook) {
  std::lock_guard lock(mu_);
  requestHook_ = std::move(hook);
}

void SimState::runRequestHook(const SimRequest& r) {
  std::function<void(const SimRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = requestHook_;
  }
  if (hook) hook(r);
}

void SimState::recordRequest(RequestRecord r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

std::vector<RequestRecord> SimState::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int SimState::countRequests(const std::string& method, const std::string& pathPrefix) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const RequestRecord& r) {
    return (method.empty() || r.method == method) && startsWith(r.path, pathPrefix);
  }));
}

void SimState::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void SimState::registerServer(const std::string& name, std::function<Status(bool)> setRefusing) {
  std::lock_guard lock(mu_);
  servers_[name] = std::move(setRefusing);
}

void SimState::unregisterServer(const std::string& name) {
  std::lock_guard lock(mu_);
  servers_.erase(name);
}

Status SimState::setServerRefusing(const std::string& name, bool refusing) {
  std::function<Status(bool)> fn;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return fail("unknown server " + name);
    fn = it->second;
  }
  return fn(refusing);  // outside the lock: the server may wait for handlers that need it
}

void SimState::registerRelay(const std::string& address, std::function<void(bool)> freeze) {
  std::lock_guard lock(mu_);
  relays_[address] = std::move(freeze);
}

Status SimState::freezeRelay(const std::string& address, bool frozen) {
  std::function<void(bool)> fn;
  {
    std::lock_guard lock(mu_);
    auto it = relays_.find(address);
    if (it == relays_.end()) return fail("unknown relay " + address);
    fn = it->second;
  }
  fn(frozen);  // outside the lock: the node waits for its own thread
  return {};
}

const Lease* SimState::liveLease(const std::string& tunnelId) const {
  const Lease* best = nullptr;
  for (const auto& [id, l] : leases_) {
    if (l.tunnelId != tunnelId || l.released || now() >= l.expires) continue;
    if (best == nullptr || l.generation > best->generation) best = &l;
  }
  return best;
}

std::optional<TunnelAuth> SimState::authorizeControl(const std::string& tunnelId,
                                                     const std::string& controlToken) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(tunnelId);
  if (it == tunnels_.end() || controlToken.empty()) return std::nullopt;
  if (auto r = refuseControl_.find(tunnelId); r != refuseControl_.end() && r->second > 0) {
    --r->second;
    return std::nullopt;
  }
  const Tunnel& t = it->second;
  TunnelAuth auth{tunnelId, t.userId, t.record, "", 0, ""};
  if (const Lease* l = liveLease(tunnelId); l != nullptr && l->controlToken == controlToken) {
    auth.leaseId = l->leaseId;
    auth.generation = l->generation;
    auth.deviceId = l->deviceId;
    return auth;
  }
  bool leased = t.record.ControlMode == "lease_v1" || t.record.UpgradeRequired;
  if (!leased && t.record.ControlToken == controlToken) return auth;
  return std::nullopt;
}

void SimState::sleepFor(std::chrono::milliseconds d, const std::function<bool()>& interrupted) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + d;
  while (!interrupted() && std::chrono::steady_clock::now() < deadline) {
    wakeCv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

void SimState::hold(std::chrono::milliseconds limit, const std::function<bool()>& interrupted) {
  std::unique_lock lock(mu_);
  const auto gen = releaseGen_;
  ++held_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!interrupted() && releaseGen_ == gen && std::chrono::steady_clock::now() < deadline) {
    wakeCv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  --held_;
}

void SimState::releaseHeld() {
  std::lock_guard lock(mu_);
  ++releaseGen_;
  wakeCv_.notify_all();
}

int SimState::heldRequests() const {
  std::lock_guard lock(mu_);
  return held_;
}

void SimState::wake() {
  std::lock_guard lock(mu_);
  ++wakeGen_;
  wakeCv_.notify_all();
}

Json SimState::snapshot() const {
  std::lock_guard lock(mu_);
  Json j;
  j["accounts"] = Json::array();
  for (const auto& [id, a] : accounts_) {
    j["accounts"].push_back({{"user_id", id}, {"email", a.email}, {"plan", a.planId},
                             {"current_workspace", a.currentWorkspace}});
  }
  j["devices"] = Json::array();
  for (const auto& [id, d] : devices_) {
    j["devices"].push_back({{"device_id", id}, {"user_id", d.userId}, {"active", d.active},
                            {"remote_enabled", d.remoteEnabled}, {"heartbeats", d.heartbeats},
                            {"active_tunnels", d.activeTunnels}, {"stopped_code", d.stoppedCode}});
  }
  j["tunnels"] = Json::array();
  for (const auto& id : tunnelOrder_) {
    const auto& t = tunnels_.at(id);
    j["tunnels"].push_back(Json::parse(jsonCompact(api::encodeTunnel(t.record))));
    j["tunnels"].back()["workspace"] = t.workspace;
    j["tunnels"].back()["user_id"] = t.userId;
  }
  j["leases"] = Json::array();
  for (const auto& [id, l] : leases_) {
    j["leases"].push_back({{"lease_id", id}, {"tunnel_id", l.tunnelId}, {"device_id", l.deviceId},
                           {"generation", l.generation}, {"expires_at", api::formatRFC3339UTC(l.expires)},
                           {"released", l.released}});
  }
  j["remote_commands"] = Json::array();
  for (const auto& id : commandOrder_) {
    const auto& c = commands_.at(id);
    Json acks = Json::array();
    for (const auto& a : c.acks) acks.push_back({{"status", a.status}, {"result", a.result}});
    j["remote_commands"].push_back({{"id", id}, {"action", c.command.Action}, {"status", c.command.Status},
                                    {"device_id", c.command.DeviceID}, {"acks", acks}});
  }
  j["held_requests"] = held_;
  j["pending_user_codes"] = Json::array();
  for (const auto& [dc, c] : deviceCodes_) {
    if (c.approvedUser.empty() && !c.denied && !c.expired && now() < c.expires) {
      j["pending_user_codes"].push_back(c.userCode);
    }
  }
  return j;
}

}  // namespace vdft::sim
