/*
 * Seeds the simulator's state by turning each part of a scenario into an admin request handled
 * in-process, with no socket involved. loadScenario picks the relays first, then applies settings,
 * plans, accounts and each account's tunnels. The order matters: accounts name plans, and tunnels
 * need both the new user id and a default relay. The first failure ends the load, and the steps
 * already applied stay in the state.
 */
#include "sim/scenario.hpp"

#include <nlohmann/json.hpp>

#include "sim/admin.hpp"

namespace vdft::sim {

namespace {

Result<Json> admin(SimState& state, const std::string& path, const Json& body) {
  SimRequest req;
  req.server = "scenario";
  req.method = "POST";
  req.path = "/_admin" + path;
  req.body = jsonCompact(body);
  SimResponse r = handleAdmin(state, req);
  auto parsed = parseJson(r.body);
  if (r.status != 200) {
    // Prefers the reply's own error text and falls back to the raw body when it is not an object
    // with a string under that key.
    std::string msg = parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()
                          ? (*parsed)["error"].get<std::string>()
                          : r.body;
    return fail(errorf("{}: {}", path, msg));
  }
  if (!parsed) return fail(parsed.error());
  return *parsed;
}

}  // namespace

const char* defaultScenarioText() {
  return R"({
  "relays": ["127.0.0.2"],
  "settings": {"device_code_interval": 2, "device_code_expires_in": 600},
  "plans": [
    {"id": "plan_free", "name": "FREE", "tunnel_limit": 3},
    {"id": "plan_pro", "name": "PRO", "tunnel_limit": 25, "single_active_device": false, "max_active_devices": null}
  ],
  "accounts": [
    {
      "email": "demo@veldrift.test",
      "username": "demo",
      "password": "demo-password",
      "plan": "plan_free",
      "demo": true,
      "tunnels": [
        {"name": "Web demo", "protocol": "tcp", "local_port": 8080, "remote_port": 28080, "node_name": "local-1"},
        {"name": "Minecraft", "protocol": "tcp", "local_port": 25565, "remote_port": 25565, "node_name": "local-1"},
        {"name": "Voice", "protocol": "udp", "local_port": 9987, "remote_port": 29987, "status": "disabled", "node_name": "local-1"}
      ]
    }
  ]
})";
}

// Sections that are absent or of the wrong type are skipped, but an account or tunnel entry that
// is not an object fails the load.
Result<Scenario> loadScenario(SimState& state, const std::string& text, const std::vector<std::string>& relayOverride) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(Error::wrap("scenario", parsed.error()));
  if (!parsed->is_object()) return fail("scenario: expected a JSON object");
  const Json& j = *parsed;
  Scenario sc;
  if (!relayOverride.empty()) {
    sc.relays = relayOverride;
  } else if (j.contains("relays") && j["relays"].is_array()) {
    for (const auto& r : j["relays"])
      if (r.is_string()) sc.relays.push_back(r.get<std::string>());
  }
  // Guarantees at least one relay, which the front() call for tunnels below relies on.
  if (sc.relays.empty()) sc.relays.push_back("127.0.0.2");

  if (j.contains("settings") && j["settings"].is_object()) {
    if (auto r = admin(state, "/settings", j["settings"]); !r) return fail(r.error());
  }
  if (j.contains("plans") && j["plans"].is_array()) {
    for (const auto& p : j["plans"])
      if (auto r = admin(state, "/plans", p); !r) return fail(r.error());
  }
  if (j.contains("accounts") && j["accounts"].is_array()) {
    for (const auto& a : j["accounts"]) {
      if (!a.is_object()) return fail("scenario: every account must be an object");
      Json fields = a;
      // tunnels and demo are handled by this function, so they are taken out of the copy sent as
      // account fields.
      fields.erase("tunnels");
      fields.erase("demo");
      auto created = admin(state, "/accounts", fields);
      if (!created) return fail(created.error());
      ScenarioAccount acc;
      acc.userId = (*created)["user_id"].get<std::string>();
      readMember(a, "email", acc.email);
      readMember(a, "username", acc.username);
      readMember(a, "demo", acc.demo);
      if (a.contains("tunnels") && a["tunnels"].is_array()) {
        for (const auto& t : a["tunnels"]) {
          if (!t.is_object()) return fail("scenario: every tunnel must be an object");
          Json rec = t;
          std::string workspace = "personal";
          readMember(t, "workspace", workspace);
          // The workspace travels beside the tunnel record in the request, not inside it, and
          // defaults to personal.
          rec.erase("workspace");
          if (!rec.contains("control_host")) rec["control_host"] = sc.relays.front();
          auto added = admin(state, "/tunnels", Json{{"user_id", acc.userId}, {"workspace", workspace}, {"tunnel", rec}});
          if (!added) return fail(added.error());
          acc.tunnelIds.push_back((*added)["id"].get<std::string>());
        }
      }
      // Only the first demo account is set for automatic approval; later ones do not replace it.
      if (acc.demo && sc.demoUserId.empty()) {
        sc.demoUserId = acc.userId;
        if (auto r = admin(state, "/settings", Json{{"auto_approve_user_id", acc.userId}}); !r) return fail(r.error());
      }
      // Moved last, as acc.userId is still needed for the tunnel and approval requests above.
      sc.accounts.push_back(std::move(acc));
    }
  }
  return sc;
}

}  // namespace vdft::sim
