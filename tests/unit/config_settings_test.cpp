#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"
#include "config/credentials.hpp"
#include "config/listen_address.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "support/config_env.hpp"

namespace vdft::config {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string fileText() {
  auto t = readFile(SettingsPath());
  return t ? *t : std::string("<missing>");
}

class SettingsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScopedEnv container{"VDFT_CONTAINER", std::nullopt};
};

TEST_F(SettingsTest, DefaultsDependOnContainer) {
  Settings s = LoadSettings();
  EXPECT_EQ(SettingsPath(), home.configDir() + "/config.json");
  EXPECT_TRUE(s.AutoUpdate);
  EXPECT_TRUE(s.Notify);
  EXPECT_TRUE(s.HealthCheck);
  EXPECT_FALSE(s.AutoStart);
  EXPECT_FALSE(s.BootAll);
  EXPECT_TRUE(s.BootTunnels.empty());

  test::ScopedEnv inContainer("VDFT_CONTAINER", " True ");
  s = LoadSettings();
  EXPECT_FALSE(s.AutoUpdate);
  EXPECT_FALSE(s.Notify);
  EXPECT_TRUE(s.HealthCheck);
}

TEST_F(SettingsTest, SaveWritesExactFileWithPrivateMode) {
  Settings s = DefaultSettings();
  ASSERT_TRUE(SaveSettings(s));
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"auto_update\": true,\n"
            "  \"auto_start\": false,\n"
            "  \"boot_all\": false,\n"
            "  \"boot_tunnels\": [],\n"
            "  \"notify\": true,\n"
            "  \"notify_webhook\": \"\",\n"
            "  \"health_check\": true,\n"
            "  \"metrics\": \"off\"\n"
            "}");
  EXPECT_EQ(modeOf(SettingsPath()), 0600u);
  EXPECT_EQ(modeOf(home.configDir()), 0700u);

  s.BootTunnels = {"a", "b"};
  s.BootWorkspaceID = "personal";
  s.NotifyWebhook = "https://hooks.example/x?a=1&b=2";
  s.LocalTargets = {{"t2", "web"}, {"t1", "10.0.0.5"}};
  ASSERT_TRUE(SaveSettings(s));
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"auto_update\": true,\n"
            "  \"auto_start\": false,\n"
            "  \"boot_all\": false,\n"
            "  \"boot_tunnels\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"boot_workspace_id\": \"personal\",\n"
            "  \"notify\": true,\n"
            "  \"notify_webhook\": \"https://hooks.example/x?a=1\\u0026b=2\",\n"
            "  \"health_check\": true,\n"
            "  \"metrics\": \"off\",\n"
            "  \"local_targets\": {\n"
            "    \"t1\": \"10.0.0.5\",\n"
            "    \"t2\": \"web\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(LoadSettings(), s);

  // A world-readable file left by an older version is tightened on the next save.
  ASSERT_TRUE(::chmod(SettingsPath().c_str(), 0644) == 0);
  ASSERT_TRUE(SaveSettings(s));
  EXPECT_EQ(modeOf(SettingsPath()), 0600u);
}

TEST_F(SettingsTest, TolerantMergeOverDefaults) {
  ASSERT_TRUE(EnsureDir());
  Settings defaults = DefaultSettings();
  struct Case {
    const char* name;
    const char* text;
    std::function<void(Settings&)> want;  // applied to the defaults
  };
  std::vector<Case> cases = {
      {"only notify", R"({"notify": false})", [](Settings& s) { s.Notify = false; }},
      {"malformed", R"({"notify": false, "boot_all": tru)", [](Settings&) {}},
      {"not an object", R"(["notify"])", [](Settings&) {}},
      {"wrong types keep defaults",
       R"({"notify": "no", "auto_update": 0, "boot_tunnels": "a", "boot_all": true, "local_targets": [1]})",
       [](Settings& s) { s.BootAll = true; }},
      {"nulls", R"({"boot_tunnels": null, "local_targets": null, "health_check": null})", [](Settings&) {}},
      {"unknown keys", R"({"future_key": {"x": 1}, "theme": "dark", "auto_start": true})",
       [](Settings& s) { s.AutoStart = true; }},
      {"lists and maps", R"({"boot_tunnels": ["x", "y"], "local_targets": {"id1": "db"}})",
       [](Settings& s) {
         s.BootTunnels = {"x", "y"};
         s.LocalTargets = {{"id1", "db"}};
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(SettingsPath(), c.text, 0644));
    Settings want = defaults;
    c.want(want);
    EXPECT_EQ(LoadSettings(), want) << c.name;
  }
}

TEST_F(SettingsTest, AFileThatDoesNotReadAsSettingsIsReportedWithWhatAndWhere) {
  ASSERT_TRUE(EnsureDir());
  std::vector<std::string> warnings;
  SetSettingsWarningSink([&](const std::string& m) { warnings.push_back(m); });
  struct Case {
    const char* text;
    std::string problem;  // after "settings file <path> "
  };
  const std::vector<Case> cases = {
      {"{\"notify\": false,\n}",
       "is not valid JSON (parse error at line 2, column 1: syntax error while parsing object key - unexpected "
       "'}'; expected string literal); using the defaults"},
      {"[1]", "is not a JSON object; using the defaults"},
      {R"({"notify": "no", "boot_all": true, "local_targets": [1]})",
       "has members of the wrong type (notify, local_targets); their defaults are used"},
      {R"({"notify": false})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(writeFile(SettingsPath(), c.text, 0644));
    SettingsRead r = ReadSettings();
    EXPECT_EQ(r.problem, c.problem.empty() ? "" : "settings file " + SettingsPath() + " " + c.problem);
    EXPECT_EQ(r.keepOriginal, !c.problem.empty());
    warnings.clear();
    (void)LoadSettings();
    (void)LoadSettings();  // once per message, not once per read
    EXPECT_EQ(warnings, c.problem.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"warning: " + r.problem});
  }
  SetSettingsWarningSink(nullptr);
}

TEST_F(SettingsTest, ARewriteKeepsTheUnreadableOriginalBesideIt) {
  ASSERT_TRUE(EnsureDir());
  std::vector<std::string> warnings;
  SetSettingsWarningSink([&](const std::string& m) { warnings.push_back(m); });
  // A hand edit with a trailing comma: the webhook, boot selection and targets are in there.
  const std::string edited =
      "{\n  \"boot_all\": true,\n  \"notify_webhook\": \"https://hooks.example/x\",\n"
      "  \"local_targets\": {\"t1\": \"db\"},\n}\n";
  ASSERT_TRUE(writeFile(SettingsPath(), edited, 0644));
  EXPECT_EQ(GetSetting("notify-webhook", LoadSettings()).value_or("?"), "") << "read-only use: the defaults";
  EXPECT_EQ(fileText(), edited) << "reading never writes";

  ASSERT_TRUE(SetSetting("health-check", "off"));
  const std::string kept = SettingsPath() + ".broken";
  EXPECT_EQ(readFile(kept).value_or("<missing>"), edited);
  EXPECT_EQ(modeOf(kept), 0600u);
  EXPECT_FALSE(LoadSettings().HealthCheck);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().find("the original was kept as " + kept), std::string::npos) << warnings.back();

  // A second broken edit never replaces the first copy; a good file is rewritten as usual.
  ASSERT_TRUE(writeFile(SettingsPath(), "{,}", 0644));
  ASSERT_TRUE(SetSetting("health-check", "on"));
  EXPECT_EQ(readFile(kept).value_or(""), edited);
  EXPECT_EQ(readFile(kept + ".2").value_or("<missing>"), "{,}");
  ASSERT_TRUE(SetSetting("notify", "off"));
  EXPECT_FALSE(fileExists(kept + ".3"));

  // A settings file that cannot even be read (here: a directory) is not replaced at all.
  ASSERT_TRUE(removeFile(SettingsPath()));
  ASSERT_TRUE(mkdirAll(SettingsPath(), 0700));
  auto st = SetSetting("notify", "on");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("settings not saved: settings file " + SettingsPath() + " cannot be read", 0),
            0u)
      << st.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(SettingsPath()));
  SetSettingsWarningSink(nullptr);
}

TEST_F(SettingsTest, LookupKeyNormalises) {
  for (const char* spelling : {"boot-tunnels", "Boot_Tunnels", "boot.tunnels", "  BOOT-TUNNELS \t"}) {
    const SettingKey* k = lookupKey(spelling);
    ASSERT_NE(k, nullptr) << spelling;
    EXPECT_EQ(k->Name, "boot-tunnels");
  }
  EXPECT_EQ(lookupKey("boot tunnels"), nullptr);
  EXPECT_EQ(lookupKey("boot"), nullptr);
}

TEST_F(SettingsTest, ParseBool) {
  for (const char* t : {"1", "y", "ON", " yes ", "True", "enable", "enabled"}) {
    auto v = parseBool(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(*v) << t;
  }
  for (const char* f : {"0", "N", "no", "off", "FALSE", "disable", " disabled\n"}) {
    auto v = parseBool(f);
    ASSERT_TRUE(v) << f;
    EXPECT_FALSE(*v) << f;
  }
  auto bad = parseBool(" maybe ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected on/off, got \" maybe \"");
}

TEST_F(SettingsTest, SplitSelectors) {
  EXPECT_EQ(splitSelectors("a, ,b,a"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(splitSelectors("").empty());
  EXPECT_TRUE(splitSelectors(" , ,,").empty());
  EXPECT_EQ(splitSelectors(" My Server ,x"), (std::vector<std::string>{"My Server", "x"}));
}

TEST_F(SettingsTest, ListIsSortedWithValues) {
  Settings s = DefaultSettings();
  s.BootTunnels = {"a", "b"};
  s.NotifyWebhook = "https://h";
  auto rows = SettingsList(s);
  std::vector<std::string> keys, values;
  for (const auto& r : rows) {
    keys.push_back(r.Key);
    values.push_back(r.Value);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"auto-start", "auto-update", "boot-all", "boot-tunnels",
                                            "health-check", "metrics", "notify", "notify-webhook"}));
  EXPECT_EQ(values, (std::vector<std::string>{"off", "on", "off", "a,b", "on", "off", "on", "https://h"}));
  EXPECT_EQ(rows[0].Desc, "Start the daemon automatically on boot/login (managed by 'vdft service')");
}

TEST_F(SettingsTest, GetSetting) {
  Settings s = DefaultSettings();
  EXPECT_EQ(GetSetting("boot-tunnels", s).value(), "");
  EXPECT_EQ(GetSetting("Health_Check", s).value(), "on");
  auto bad = GetSetting(" Colour ", s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown config key:  Colour ");
}

TEST_F(SettingsTest, SetSettingStoresAndPreservesOtherMembers) {
  // Written by a user: extra keys and a changed value must survive a set.
  ASSERT_TRUE(EnsureDir());
  ASSERT_TRUE(writeFile(SettingsPath(), R"({"notify": false, "theme": "dark"})", 0644));

  auto s = SetSetting("boot-tunnels", "a, ,b,a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BootTunnels, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(GetSetting("boot-tunnels", *s).value(), "a,b,a");
  Settings loaded = LoadSettings();
  EXPECT_EQ(loaded, *s);
  EXPECT_FALSE(loaded.Notify);

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"auto_update", "OFF"}, {"auto.update", "off"}}) {
    ASSERT_TRUE(SetSetting("auto-update", "on"));
    ASSERT_TRUE(LoadSettings().AutoUpdate);
    ASSERT_TRUE(SetSetting(key, value)) << key;
    EXPECT_FALSE(LoadSettings().AutoUpdate) << key;
  }

  ASSERT_TRUE(SetSetting("notify-webhook", "  https://hooks.example/a  "));
  EXPECT_EQ(LoadSettings().NotifyWebhook, "https://hooks.example/a");
  ASSERT_TRUE(SetSetting("notify-webhook", ""));
  EXPECT_EQ(LoadSettings().NotifyWebhook, "");
  EXPECT_EQ(modeOf(SettingsPath()), 0600u);
}

TEST_F(SettingsTest, SetSettingRejectsWithoutWriting) {
  ASSERT_TRUE(EnsureDir());
  ASSERT_TRUE(writeFile(SettingsPath(), R"({"boot_all": false})", 0600));
  std::string before = fileText();

  auto unknown = SetSetting("Colour", "on");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown config key: Colour");

  auto bad = SetSetting("boot_all", "maybe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value for boot-all: expected on/off, got \"maybe\"");
  EXPECT_EQ(fileText(), before);
}

TEST_F(SettingsTest, BootKeysBindToSelectedWorkspace) {
  // No credentials: the field is left as it was.
  auto s = SetSetting("boot-all", "on");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BootWorkspaceID, "");
  EXPECT_EQ(fileText().find("boot_workspace_id"), std::string::npos);

  ASSERT_TRUE(Save(Credentials{.Token = "t", .UserID = "u", .DeviceID = "d", .WorkspaceID = "personal"}));
  ASSERT_TRUE(SetSetting("notify", "off"));  // not a boot key
  EXPECT_EQ(LoadSettings().BootWorkspaceID, "");
  ASSERT_TRUE(SetSetting("boot-all", "on"));
  EXPECT_EQ(LoadSettings().BootWorkspaceID, "personal");
  EXPECT_NE(fileText().find("\"boot_workspace_id\": \"personal\""), std::string::npos);

  // A login without a workspace keeps the earlier binding.
  ASSERT_TRUE(Save(Credentials{.Token = "t", .UserID = "u", .DeviceID = "d"}));
  ASSERT_TRUE(SetSetting("boot-tunnels", "x"));
  EXPECT_EQ(LoadSettings().BootWorkspaceID, "personal");
  ASSERT_TRUE(Save(Credentials{.Token = "t", .UserID = "u", .DeviceID = "d", .WorkspaceID = "team-9"}));
  ASSERT_TRUE(SetSetting("boot-tunnels", "y"));
  EXPECT_EQ(LoadSettings().BootWorkspaceID, "team-9");
}

TEST_F(SettingsTest, LocalTargets) {
  auto err = SetLocalTarget("  ", "db");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "tunnel ID and target are required");
  EXPECT_FALSE(SetLocalTarget("id1", " \t"));
  EXPECT_FALSE(fileExists(SettingsPath()));

  ASSERT_TRUE(SetLocalTarget(" id1 ", " minecraft "));
  ASSERT_TRUE(SetLocalTarget("id2", "10.0.0.5"));
  ASSERT_TRUE(SetLocalTarget("id2", "10.0.0.6"));
  Settings s = LoadSettings();
  EXPECT_EQ(LocalTarget(s, "id1"), "minecraft");
  EXPECT_EQ(LocalTarget(s, " id2\n"), "10.0.0.6");
  EXPECT_EQ(LocalTarget(s, "id3"), "");

  ASSERT_TRUE(UnsetLocalTarget(" id1 "));
  ASSERT_TRUE(UnsetLocalTarget("missing"));
  s = LoadSettings();
  EXPECT_EQ(s.LocalTargets, (std::map<std::string, std::string>{{"id2", "10.0.0.6"}}));
  ASSERT_TRUE(UnsetLocalTarget("id2"));
  EXPECT_EQ(fileText().find("local_targets"), std::string::npos);
}

// The metrics endpoint's address: stored in one spelling, and refused with a reason that says
// what is wanted (nothing is written then).
TEST_F(SettingsTest, MetricsAddressRoundTripAndErrors) {
  EXPECT_EQ(LoadSettings().Metrics, "off");
  test::ScopedEnv inContainer("VDFT_CONTAINER", "1");
  EXPECT_EQ(LoadSettings().Metrics, "off") << "off in a container too";

  struct Case {
    std::string in, stored;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:9464", "127.0.0.1:9464"},
           {" 0.0.0.0:80 ", "0.0.0.0:80"},
           {"LocalHost:9464", "localhost:9464"},
           {"[::1]:9464", "[::1]:9464"},
           {"[0:0::1]:1", "[::1]:1"},
           {"[::]:65535", "[::]:65535"},
           {"OFF", "off"},
           {"disable", "off"},
           {"", "off"},
       }) {
    auto s = SetSetting("metrics", c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message();
    EXPECT_EQ(GetSetting("metrics", LoadSettings()).value_or("?"), c.stored) << c.in;
    EXPECT_NE(fileText().find("\"metrics\": \"" + c.stored + "\""), std::string::npos) << fileText();
    // What is stored reads back as the same address.
    auto again = parseMetricsAddress(c.stored);
    ASSERT_TRUE(again) << c.stored;
    EXPECT_EQ(again->has_value(), c.stored != "off");
  }
  auto a = parseMetricsAddress("localhost:9464");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->host, "127.0.0.1");
  EXPECT_EQ((*a)->text(), "127.0.0.1:9464");

  ASSERT_TRUE(SetSetting("metrics", "127.0.0.1:9464"));
  const std::string before = fileText();
  const std::string expected = "invalid value for metrics: expected off or HOST:PORT (for example 127.0.0.1:9464), got ";
  const std::string hostErr = "invalid value for metrics: host must be an IPv4 address, an IPv6 address in brackets or localhost, got ";
  const std::string portErr = "invalid value for metrics: port must be a number from 1 to 65535, got ";
  for (const auto& c : std::vector<Case>{
           {"on", expected + "\"on\""},
           {"9464", expected + "\"9464\""},
           {"[::1]9464", expected + "\"[::1]9464\""},
           {"[::1", expected + "\"[::1\""},
           {"example.com:9464", hostErr + "\"example.com\""},
           {":9464", hostErr + "\"\""},
           {"127.0.0.01:9464", hostErr + "\"127.0.0.01\""},
           {"256.0.0.1:9464", hostErr + "\"256.0.0.1\""},
           {"127.1:9464", hostErr + "\"127.1\""},
           {"127.0.0.1:0", portErr + "\"0\""},
           {"127.0.0.1:65536", portErr + "\"65536\""},
           {"127.0.0.1:", portErr + "\"\""},
           {"127.0.0.1:94x", portErr + "\"94x\""},
           {"127.0.0.1:0080", "invalid value for metrics: port must not have a leading zero, got \"0080\""},
           {"[::1]:09464", "invalid value for metrics: port must not have a leading zero, got \"09464\""},
           {"localhost:00", "invalid value for metrics: port must not have a leading zero, got \"00\""},
           {"::1:9464", "invalid value for metrics: an IPv6 address must be in brackets, as in [::1]:9464, got \"::1:9464\""},
           {"[fe80::1%eth0]:9464", "invalid value for metrics: not an IPv6 address: \"fe80::1%eth0\""},
           {"[1.2.3.4]:9464", "invalid value for metrics: not an IPv6 address: \"1.2.3.4\""},
       }) {
    auto s = SetSetting("metrics", c.in);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().message(), c.stored) << c.in;
  }
  EXPECT_EQ(fileText(), before);
}

}  // namespace
}  // namespace vdft::config
