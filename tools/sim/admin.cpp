#include "sim/admin.hpp"
#include "sim/download_host.hpp"

#include <regex>

#include <nlohmann/json.hpp>

#include "api/time_text.hpp"
#include "base/strings.hpp"

namespace vdft::sim {

namespace {

SimResponse reply(int status, const Json& body) { return SimResponse{status, jsonCompact(body), "application/json"}; }
// Takes the body by value so the "ok" flag can be added to the caller's fields. The body must be
// an object, because a string key cannot be set on an array or a scalar.
SimResponse ok(Json body = Json::object()) {
  body["ok"] = true;
  return reply(200, body);
}
SimResponse bad(const std::string& message) { return reply(400, Json{{"error", message}}); }
SimResponse notFound(const std::string& what) { return reply(404, Json{{"error", what + " not found"}}); }

// def is both the fallback and the output of readMember, so the default is returned whenever
// readMember writes nothing.
std::string str(const Json& j, const char* key, std::string def = "") {
  readMember(j, key, def);
  return def;
}

// Tunnel fields an admin request may set; the same keys as the wire record.
Status applyTunnelFields(const Json& j, api::Tunnel& t) {
  // The record goes out to its wire form and back, so the merge below works on the same keys and
  // encodings that clients see. Printing and parsing again gives a plain Json value to overlay.
  auto wire = api::decodeTunnel(Json::parse(jsonCompact(api::encodeTunnel(t))));
  if (!wire) return fail(wire.error());
  Json merged = Json::parse(jsonCompact(api::encodeTunnel(*wire)));
  // The overlay is shallow: a nested object in the request replaces the whole old value under that
  // key, while keys the request leaves out keep theirs.
  for (auto it = j.begin(); it != j.end(); ++it) merged[it.key()] = it.value();
  auto decoded = api::decodeTunnel(merged);
  if (!decoded) return fail(decoded.error());
  // t is assigned only after the merged record has decoded, so a rejected request leaves the
  // tunnel as it was.
  t = std::move(*decoded);
  return {};
}

}  // namespace

SimResponse handleAdmin(SimState& st, const SimRequest& req) {
  Json body = Json::object();
  if (!trim(req.body).empty()) {
    auto parsed = parseJson(req.body);
    if (!parsed || !parsed->is_object()) return bad("body must be a JSON object");
    body = std::move(*parsed);
  }
  const std::string& m = req.method;
  const std::string p = req.path.substr(std::string("/_admin").size());
  static const std::regex tunnelRe("^/tunnels/([^/]+)$");
  static const std::regex moveRe("^/tunnels/([^/]+)/move$");
  static const std::regex commandRe("^/remote-commands/([^/]+)$");
  static const std::regex redeliverRe("^/remote-commands/([^/]+)/redeliver$");
  static const std::regex serverRe("^/servers/([^/]+)/refuse$");
  static const std::regex leaseRe("^/leases/([^/]+)/(expire|supersede)$");
  static const std::regex relayRe("^/relays/([^/]+)/freeze$");
  static const std::regex refuseControlRe("^/tunnels/([^/]+)/refuse-control$");
  std::smatch g;

  if (m == "GET" && p == "/state") return reply(200, st.snapshot());
  if (auto r = handleDownloadAdmin(st, m, p, body)) return *r;

  if (m == "POST" && p == "/plans") {
    Plan plan;
    plan.id = str(body, "id", plan.id);
    plan.name = str(body, "name", plan.name);
    readMember(body, "single_active_device", plan.singleActiveDevice);
    std::int64_t max = plan.maxActiveDevices.value_or(0);
    if (body.contains("max_active_devices")) {
      if (body["max_active_devices"].is_null()) {
        plan.maxActiveDevices.reset();
      } else if (readMember(body, "max_active_devices", max)) {
        plan.maxActiveDevices = max;
      }
    }
    readMember(body, "remote_control_available", plan.remoteControlAvailable);
    readMember(body, "remote_control_code", plan.remoteControlCode);
    readMember(body, "tunnel_limit", plan.tunnelLimit);
    st.addPlan(plan);
    return ok({{"id", plan.id}});
  }

  if (m == "POST" && p == "/accounts") {
    Account a;
    a.email = str(body, "email");
    if (a.email.empty()) return bad("email is required");
    a.password = str(body, "password");
    a.username = str(body, "username");
    a.planId = str(body, "plan", a.planId);
    a.userId = str(body, "user_id");
    a.currentWorkspace = str(body, "current_workspace", a.currentWorkspace);
    if (auto ws = body.find("workspaces"); ws != body.end() && ws->is_array()) {
      for (const auto& w : *ws) {
        a.workspaces.push_back(api::Workspace{str(w, "key"), str(w, "type", "team"), str(w, "id"), str(w, "name"),
                                              str(w, "role", "member"), false});
      }
    }
    return ok({{"user_id", st.addAccount(a)}});
  }

  if (m == "POST" && p == "/login") {
    std::string user = str(body, "user_id"), device = str(body, "device_id");
    if (user.empty() || device.empty()) return bad("user_id and device_id are required");
    auto [token, refresh] = st.login(user, device, str(body, "device_name", "test-device"));
    return ok({{"token", token}, {"refresh_token", refresh}});
  }

  if (m == "POST" && p == "/tokens/expire") {
    st.expireAccessTokens(str(body, "user_id"));
    return ok();
  }

  if (m == "POST" && p == "/workspace") {
    st.setCurrentWorkspace(str(body, "user_id"), str(body, "key"));
    return ok();
  }

  if (m == "GET" && p == "/device-codes") return ok({{"pending", st.pendingUserCodes()}});
  if (m == "POST" && p == "/device-codes/approve") {
    if (!st.approveDeviceCode(str(body, "user_code"), str(body, "user_id"))) return notFound("user code or user");
    return ok();
  }
  if (m == "POST" && p == "/device-codes/deny") {
    return st.denyDeviceCode(str(body, "user_code")) ? ok() : notFound("user code");
  }
  if (m == "POST" && p == "/device-codes/expire") {
    return st.expireDeviceCode(str(body, "user_code")) ? ok() : notFound("user code");
  }
  if (m == "POST" && p == "/device-codes/slow-down") {
    st.slowDownDeviceCode(str(body, "user_code"));
    return ok();
  }

  if (m == "POST" && p == "/tunnels") {
    Tunnel t;
    t.userId = str(body, "user_id");
    if (t.userId.empty()) return bad("user_id is required");
    t.workspace = str(body, "workspace", t.workspace);
    Json fields = body.contains("tunnel") && body["tunnel"].is_object() ? body["tunnel"] : Json::object();
    if (auto s = applyTunnelFields(fields, t.record); !s) return bad(s.error().message());
    return ok({{"id", st.addTunnel(t)}});
  }
  if (m == "POST" && std::regex_match(p, g, tunnelRe)) {
    Status applied;
    bool found = st.updateTunnel(g[1], [&](api::Tunnel& t) { applied = applyTunnelFields(body, t); });
    if (!found) return notFound("tunnel");
    if (!applied) return bad(applied.error().message());
    return ok();
  }
  if (m == "DELETE" && std::regex_match(p, g, tunnelRe)) {
    return st.removeTunnel(g[1]) ? ok() : notFound("tunnel");
  }
  if (m == "POST" && std::regex_match(p, g, moveRe)) {
    std::string host = str(body, "node_host");
    if (host.empty()) return bad("node_host is required");
    return st.moveTunnel(g[1], host) ? ok() : notFound("tunnel");
  }

  if (m == "POST" && p == "/remote-commands") {
    std::optional<SysTime> expires;
    std::int64_t inMs = 0;
    if (readMember(body, "expires_in_ms", inMs) && body.contains("expires_in_ms")) {
      expires = std::chrono::system_clock::now() + std::chrono::milliseconds(inMs);
    }
    Json payload = body.contains("payload") && body["payload"].is_object() ? body["payload"] : Json::object();
    std::string id = st.queueRemoteCommand(str(body, "device_id"), str(body, "action"), str(body, "tunnel_id"),
                                           payload, expires);
    return ok({{"id", id}});
  }
  if (m == "POST" && std::regex_match(p, g, redeliverRe)) {
    return st.redeliverRemoteCommand(g[1]) ? ok() : notFound("remote command");
  }
  if (m == "GET" && std::regex_match(p, g, commandRe)) {
    auto e = st.remoteCommand(g[1]);
    if (!e) return notFound("remote command");
    Json acks = Json::array();
    for (const auto& a : e->acks) acks.push_back({{"status", a.status}, {"result", a.result}});
    Json cmd = Json::parse(jsonCompact(api::encodeRemoteCommand(e->command)));
    return ok({{"command", cmd}, {"acks", acks}, {"deliveries", e->deliveries}});
  }

  if (m == "POST" && std::regex_match(p, g, leaseRe)) {
    bool found = g[2] == "expire" ? st.expireLease(g[1]) : st.supersedeLease(g[1]);
    return found ? ok() : notFound("lease");
  }
  if (m == "POST" && std::regex_match(p, g, refuseControlRe)) {
    std::int64_t times = 1;
    readMember(body, "times", times);
    return st.refuseControl(g[1], static_cast<int>(times)) ? ok() : notFound("tunnel");
  }
  if (m == "POST" && p == "/devices/stop") {
    st.setDeviceStopped(str(body, "device_id"), str(body, "error_code", "device_inactive"));
    return ok();
  }

  if (m == "POST" && p == "/settings") {
    st.updateSettings([&](Settings& s) {
      std::int64_t ms = s.leaseTtl.count();
      if (readMember(body, "lease_ttl_ms", ms)) s.leaseTtl = std::chrono::milliseconds(ms);
      readMember(body, "poll_after_ms", s.pollAfterMs);
      readMember(body, "device_code_expires_in", s.deviceCodeExpiresIn);
      readMember(body, "device_code_interval", s.deviceCodeInterval);
      readMember(body, "include_pagination", s.includePagination);
      readMember(body, "epochs_complete", s.epochsComplete);
      readMember(body, "rotate_refresh_tokens", s.rotateRefreshTokens);
      readMember(body, "renew_bumps_generation", s.renewBumpsGeneration);
      readMember(body, "cli_version", s.cliVersion);
      readMember(body, "auto_approve_user_id", s.autoApproveUserId);
      std::int64_t offset = s.serverTimeOffset.count();
      if (readMember(body, "server_time_offset_ms", offset)) s.serverTimeOffset = std::chrono::milliseconds(offset);
    });
    return ok();
  }

  if (m == "POST" && p == "/faults") {
    Fault f;
    f.server = str(body, "server");
    f.method = str(body, "method");
    f.pathPrefix = str(body, "path", "/");
    std::string kind = str(body, "kind", "status");
    if (kind == "refuse") {
      // Refusal is a property of the listening socket, so it applies to the whole server.
      auto s = st.setServerRefusing(f.server.empty() ? "primary" : f.server, true);
      return s ? ok() : bad(s.error().message());
    }
    if (kind != "status" && kind != "delay" && kind != "hold") return bad("kind must be status, delay, hold or refuse");
    f.kind = kind == "delay" ? FaultKind::Delay : kind == "hold" ? FaultKind::Hold : FaultKind::Status;
    std::int64_t delay = 0, times = -1;
    readMember(body, "delay_ms", delay);
    readMember(body, "times", times);
    f.delay = std::chrono::milliseconds(delay);
    f.times = static_cast<int>(times);
    std::int64_t skip = 0;
    readMember(body, "skip", skip);
    f.skip = static_cast<int>(skip);
    readMember(body, "status", f.status);
    if (f.kind == FaultKind::Status && f.status == 0) return bad("status is required");
    f.body = str(body, "body");
    bool html = false;
    readMember(body, "html", html);
    f.contentType = str(body, "content_type", html ? "text/html" : "application/json");
    st.addFault(f);
    return ok();
  }
  if (m == "POST" && p == "/faults/release") {
    st.releaseHeld();
    return ok();
  }
  if (m == "DELETE" && p == "/faults") {
    st.clearFaults();
    return ok();
  }
  if (m == "POST" && std::regex_match(p, g, relayRe)) {
    bool frozen = true;
    readMember(body, "frozen", frozen);
    auto s = st.freezeRelay(g[1], frozen);
    return s ? ok() : notFound("relay");
  }
  if (m == "POST" && std::regex_match(p, g, serverRe)) {
    bool refuse = true;
    readMember(body, "refuse", refuse);
    auto s = st.setServerRefusing(g[1], refuse);
    return s ? ok() : bad(s.error().message());
  }

  if (m == "GET" && p == "/requests") {
    Json list = Json::array();
    for (const auto& r : st.requests()) {
      list.push_back({{"server", r.server}, {"method", r.method}, {"path", r.path}, {"target", r.target},
                      {"headers", r.headers}, {"body", r.body}, {"status", r.status}});
    }
    return ok({{"requests", list}});
  }
  if (m == "DELETE" && p == "/requests") {
    st.clearRequests();
    return ok();
  }
  return notFound("admin path");
}

}  // namespace vdft::sim
