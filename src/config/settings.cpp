#include "config/settings.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "config/listen_address.hpp"
#include "config/paths.hpp"

namespace vdft::config {

namespace {

std::string onOff(bool v) { return v ? "on" : "off"; }

SettingKey boolKey(std::string name, std::string desc, bool Settings::*field) {
  return SettingKey{
      std::move(name), std::move(desc), [field](const Settings& s) { return onOff(s.*field); },
      [field](Settings& s, std::string_view text) -> Status {
        auto v = parseBool(text);
        if (!v) return fail(v.error());
        s.*field = *v;
        return {};
      }};
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  if (IsContainer()) {
    s.AutoUpdate = false;
    s.Notify = false;
  }
  return s;
}

std::string SettingsPath() { return PathIn("config.json"); }

Settings DecodeSettingsOver(std::string_view text, Settings s, std::string* problem) {
  if (problem) problem->clear();
  auto parsed = parseJson(text);
  if (!parsed) {
    if (problem) {
      // "invalid JSON: [json.exception.parse_error.101] parse error at line 3, ..." -> the part
      // a person needs: where and what.
      std::string m = parsed.error().message();
      if (auto at = m.find("] "); at != std::string::npos) m = m.substr(at + 2);
      *problem = "is not valid JSON (" + m + ")";
    }
    return s;
  }
  if (!parsed->is_object()) {
    if (problem) *problem = "is not a JSON object";
    return s;
  }
  const Json& j = *parsed;
  // Each reader leaves its field alone when the member is missing or of the wrong type.
  std::vector<std::string> wrong;
  auto read = [&](const char* key, auto& field) {
    if (!readMember(j, key, field)) wrong.emplace_back(key);
  };
  read("auto_update", s.AutoUpdate);
  read("auto_start", s.AutoStart);
  read("boot_all", s.BootAll);
  read("boot_tunnels", s.BootTunnels);
  read("boot_workspace_id", s.BootWorkspaceID);
  read("notify", s.Notify);
  read("notify_webhook", s.NotifyWebhook);
  read("health_check", s.HealthCheck);
  read("local_targets", s.LocalTargets);
  read("metrics", s.Metrics);
  if (problem && !wrong.empty()) {
    *problem = "has members of the wrong type (" + join(wrong, ", ") + "); their defaults are used";
  }
  return s;
}

namespace {

std::mutex gSinkMu;
std::function<void(const std::string&)> gSink;
std::set<std::string> gReported;

void report(const std::string& message) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(gSinkMu);
    if (!gSink || !gReported.insert(message).second) return;
    sink = gSink;
  }
  sink(message);
}

}  // namespace

void SetSettingsWarningSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(gSinkMu);
  gSink = std::move(sink);
  gReported.clear();
}

SettingsRead ReadSettings() {
  SettingsRead r{DefaultSettings(), {}, false};
  const std::string path = SettingsPath();
  auto text = readFile(path);
  if (!text) {
    if (!text.error().is("not_found")) {
      r.problem = "settings file " + path + " cannot be read (" + text.error().message() + "); using the defaults";
      r.keepOriginal = true;
    }
    return r;
  }
  std::string what;
  r.settings = DecodeSettingsOver(*text, std::move(r.settings), &what);
  if (!what.empty()) {
    bool wholeFile = what.rfind("has members", 0) != 0;
    r.problem = "settings file " + path + " " + what + (wholeFile ? "; using the defaults" : "");
    r.keepOriginal = true;
  }
  return r;
}

Settings LoadSettings() {
  SettingsRead r = ReadSettings();
  if (!r.problem.empty()) report("warning: " + r.problem);
  return std::move(r.settings);
}

std::string BrokenSettingsPath() {
  const std::string base = SettingsPath() + ".broken";
  if (!fileExists(base)) return base;
  for (int i = 2;; ++i) {
    std::string p = base + "." + std::to_string(i);
    if (!fileExists(p)) return p;
  }
}

std::string EncodeSettings(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["auto_update"] = s.AutoUpdate;
  j["auto_start"] = s.AutoStart;
  j["boot_all"] = s.BootAll;
  j["boot_tunnels"] = OrderedJson::array();
  for (const auto& t : s.BootTunnels) j["boot_tunnels"].push_back(t);
  if (!s.BootWorkspaceID.empty()) j["boot_workspace_id"] = s.BootWorkspaceID;
  j["notify"] = s.Notify;
  j["notify_webhook"] = s.NotifyWebhook;
  j["health_check"] = s.HealthCheck;
  j["metrics"] = s.Metrics;
  if (!s.LocalTargets.empty()) {
    OrderedJson targets = OrderedJson::object();
    for (const auto& [id, host] : s.LocalTargets) targets[id] = host;  // std::map: sorted keys
    j["local_targets"] = std::move(targets);
  }
  return jsonIndent(j);
}

Status SaveSettings(const Settings& s) {
  if (auto st = EnsureDir(); !st) return st;
  // A hand-edited file that did not read as settings is never replaced without a copy: what
  // it held (a webhook, targets) would be gone.
  if (SettingsRead current = ReadSettings(); current.keepOriginal) {
    auto text = readFile(SettingsPath());
    if (!text) {
      return fail(Error::wrap("settings not saved: " + current.problem, text.error()));
    }
    const std::string kept = BrokenSettingsPath();
    if (auto st = writeFile(kept, *text, 0600); !st) {
      return fail(Error::wrap("settings not saved: could not keep the unreadable " + SettingsPath(), st.error()));
    }
    report("warning: " + current.problem + "; the original was kept as " + kept);
  }
  // 0600 rather than world-readable: a webhook URL is a capability to post as this user.
  return writeFileAtomic(SettingsPath(), EncodeSettings(s), 0600);
}

const std::vector<SettingKey>& SettingKeys() {
  static const std::vector<SettingKey> keys = {
      boolKey("auto-update", "Daemon self-updates in the background without dropping tunnels",
              &Settings::AutoUpdate),
      boolKey("auto-start", "Start the daemon automatically on boot/login (managed by 'vdft service')",
              &Settings::AutoStart),
      boolKey("boot-all", "Connect every enabled tunnel when the daemon starts", &Settings::BootAll),
      SettingKey{"boot-tunnels", "Comma-separated tunnel selectors to connect on daemon start",
                 [](const Settings& s) { return join(s.BootTunnels, ","); },
                 [](Settings& s, std::string_view text) -> Status {
                   s.BootTunnels = splitSelectors(text);
                   return {};
                 }},
      boolKey("notify", "Desktop notifications on tunnel up/down/failover", &Settings::Notify),
      SettingKey{"notify-webhook", "Webhook URL that receives a JSON POST per event (empty to disable)",
                 [](const Settings& s) { return s.NotifyWebhook; },
                 [](Settings& s, std::string_view text) -> Status {
                   s.NotifyWebhook = trim(text);
                   return {};
                 }},
      boolKey("health-check", "Probe the local service port so 'vdft ps' shows reachability",
              &Settings::HealthCheck),
      SettingKey{"metrics", "Serve Prometheus metrics and a readiness probe at HOST:PORT (off to disable)",
                 [](const Settings& s) { return s.Metrics; },
                 [](Settings& s, std::string_view text) -> Status {
                   auto a = parseMetricsAddress(text);
                   if (!a) return fail(a.error());
                   s.Metrics = *a ? (*a)->setting : std::string(kMetricsOff);
                   return {};
                 }},
  };
  return keys;
}

const SettingKey* lookupKey(std::string_view name) {
  std::string norm = toLower(trim(name));
  std::replace(norm.begin(), norm.end(), '_', '-');
  std::replace(norm.begin(), norm.end(), '.', '-');
  for (const SettingKey& k : SettingKeys()) {
    if (k.Name == norm) return &k;
  }
  return nullptr;
}

Result<bool> parseBool(std::string_view text) {
  std::string v = toLower(trim(text));
  for (const char* t : {"1", "y", "on", "yes", "true", "enable", "enabled"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "n", "no", "off", "false", "disable", "disabled"}) {
    if (v == f) return false;
  }
  return fail(Error("expected on/off, got " + goQuote(text)));
}

std::vector<std::string> splitSelectors(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : split(text, ",")) {
    std::string t = trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<SettingRow> SettingsList(const Settings& s) {
  std::vector<SettingRow> rows;
  for (const SettingKey& k : SettingKeys()) rows.push_back({k.Name, k.Get(s), k.Desc});
  std::sort(rows.begin(), rows.end(), [](const SettingRow& a, const SettingRow& b) { return a.Key < b.Key; });
  return rows;
}

Result<std::string> GetSetting(std::string_view key, const Settings& s) {
  const SettingKey* k = lookupKey(key);
  if (k == nullptr) return fail(Error("unknown config key: " + std::string(key)));
  return k->Get(s);
}

Result<Settings> SetSetting(std::string_view key, std::string_view value) {
  Settings s = LoadSettings();
  const SettingKey* k = lookupKey(key);
  if (k == nullptr) return fail(Error("unknown config key: " + std::string(key)));
  if (auto st = k->Set(s, value); !st) return fail(Error::wrap("invalid value for " + k->Name, st.error()));
  if (k->Name == "boot-all" || k->Name == "boot-tunnels") {
    // The boot selection belongs to the workspace selected when it was made.
    if (auto c = Load(); c && !c->WorkspaceID.empty()) s.BootWorkspaceID = c->WorkspaceID;
  }
  if (auto st = SaveSettings(s); !st) return fail(st.error());
  return s;
}

std::string LocalTarget(const Settings& s, std::string_view tunnelID) {
  auto it = s.LocalTargets.find(trim(tunnelID));
  return it == s.LocalTargets.end() ? std::string() : trim(it->second);
}

Status SetLocalTarget(std::string_view tunnelID, std::string_view target) {
  std::string id = trim(tunnelID), host = trim(target);
  if (id.empty() || host.empty()) return fail(Error("tunnel ID and target are required"));
  Settings s = LoadSettings();
  s.LocalTargets[id] = host;
  return SaveSettings(s);
}

Status UnsetLocalTarget(std::string_view tunnelID) {
  Settings s = LoadSettings();
  s.LocalTargets.erase(trim(tunnelID));
  return SaveSettings(s);
}

}  // namespace vdft::config
