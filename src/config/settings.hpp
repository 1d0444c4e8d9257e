// User preferences ("config.json") and the table of keys that `vdft config` exposes.
// Reading never fails; every change reloads the file first and writes the whole object.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vdft::config {

struct Settings {
  bool AutoUpdate = true;
  bool AutoStart = false;
  bool BootAll = false;
  std::vector<std::string> BootTunnels{};
  std::string BootWorkspaceID{};  // left out of the file when empty
  bool Notify = true;
  std::string NotifyWebhook{};
  bool HealthCheck = true;
  std::map<std::string, std::string> LocalTargets{};  // tunnel ID -> host; left out when empty
  // Where the daemon serves metrics and readiness: "off" or a listen address
  // (listen_address.hpp). Read by the daemon when it starts.
  std::string Metrics{"off"};

  bool operator==(const Settings&) const = default;
};

// One named key: its description, its value as text, and how text sets it.
struct SettingKey {
  std::string Name;
  std::string Desc;
  std::function<std::string(const Settings&)> Get;
  std::function<Status(Settings&, std::string_view)> Set;
};

struct SettingRow {
  std::string Key;
  std::string Value;
  std::string Desc;
};

// The settings as read, and what was wrong with the file ("" when nothing: a missing file
// is fine). A file that cannot be read or is not a JSON object gives the defaults; a member
// of the wrong type keeps its default while the others apply.
struct SettingsRead {
  Settings settings;
  std::string problem;  // "settings file <path> ...: what and where"
  bool keepOriginal = false;  // the file holds something a rewrite would lose
};
SettingsRead ReadSettings();
// Where LoadSettings and SaveSettings report a problem with the file (the front end: standard
// error, once per message and process). Unset: nowhere.
void SetSettingsWarningSink(std::function<void(const std::string&)> sink);
// The sibling that keeps a file SaveSettings would otherwise lose: "config.json.broken",
// then "config.json.broken.2", ... so that no earlier copy is replaced.
std::string BrokenSettingsPath();

// Defaults; auto-update and notify are off inside a container.
Settings DefaultSettings();
// Dir()/config.json
std::string SettingsPath();
// The file merged over the defaults; a missing or malformed file gives the defaults, a
// member of the wrong type keeps its default. A problem goes to the warning sink.
Settings LoadSettings();
// The file's text: two-space indentation, boot_tunnels always present.
std::string EncodeSettings(const Settings& s);
// Merge a file's text over `base` with the same tolerance as LoadSettings. `problem`, when
// given, receives what was wrong with the text ("" when nothing).
Settings DecodeSettingsOver(std::string_view text, Settings base, std::string* problem = nullptr);
// Writes config.json (mode 0600: it may hold a webhook URL), creating the directory first.
// A file that could not be read as settings is first kept beside it (BrokenSettingsPath),
// and the sink is told where; when it cannot be kept, nothing is written.
Status SaveSettings(const Settings& s);

// The key table in order of definition.
const std::vector<SettingKey>& SettingKeys();
// One row per key, sorted by key.
std::vector<SettingRow> SettingsList(const Settings& s);
// The value text of a key; "unknown config key: %s" for an unknown one.
Result<std::string> GetSetting(std::string_view key, const Settings& s);
// Loads, sets one key, binds the boot selection to the current workspace when a boot key
// changes, saves. Nothing is written when the key or value is rejected.
Result<Settings> SetSetting(std::string_view key, std::string_view value);

// The saved local target of a tunnel, trimmed; "" when none.
std::string LocalTarget(const Settings& s, std::string_view tunnelID);
Status SetLocalTarget(std::string_view tunnelID, std::string_view target);
Status UnsetLocalTarget(std::string_view tunnelID);

// Helpers of the key table, exposed for the commands and tests.
Result<bool> parseBool(std::string_view text);
std::vector<std::string> splitSelectors(std::string_view text);
const SettingKey* lookupKey(std::string_view name);

}  // namespace vdft::config
