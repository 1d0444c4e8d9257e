#include <gtest/gtest.h>

#include <pwd.h>
#include <cstdio>
#include <regex>
#include <unistd.h>
#include <set>

#include "base/file.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"
#include "platform/host.hpp"
#include "support/config_env.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::config {
namespace {

TEST(DeviceID, FormatVersionAndVariant) {
  static const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = GenerateDeviceID();
    EXPECT_TRUE(std::regex_match(id, kForm)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceID, GetOrCreatePrefersSavedLogin) {
  test::TempHome home;
  std::string fresh = GetOrCreateDeviceID();
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(GetOrCreateDeviceID(), fresh);  // nothing was saved

  ASSERT_TRUE(Save(Credentials{.Token = "t", .UserID = "u", .DeviceID = "saved-id"}));
  EXPECT_EQ(GetOrCreateDeviceID(), "saved-id");
  ASSERT_TRUE(Save(Credentials{.Token = "t", .UserID = "u"}));
  EXPECT_NE(GetOrCreateDeviceID(), "");
}

TEST(DeviceID, RememberedIDOutlivesTheCredentials) {
  test::TempHome home;
  const std::string kept = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  ASSERT_TRUE(RememberDeviceID(kept));
  EXPECT_EQ(GetOrCreateDeviceID(), kept) << "logged out: the remembered ID";
  ASSERT_TRUE(Save(Credentials{.Token = "t", .UserID = "u", .DeviceID = "from-login"}));
  EXPECT_EQ(GetOrCreateDeviceID(), "from-login") << "a saved login wins";
  ASSERT_EQ(std::remove(CredentialsPath().c_str()), 0);

  // A mangled file is not an identity: a fresh ID instead.
  for (const std::string& text : std::vector<std::string>{"", "not-an-id", kept.substr(1), "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(writeFile(DeviceIDPath(), text, 0600));
    std::string id = GetOrCreateDeviceID();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, text);
  }
}

TEST(Identity, NameAndPlatform) {
  EXPECT_FALSE(DeviceName().empty());
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(PlatformInfo(), "Linux amd64");
#endif
  EXPECT_EQ(PlatformInfo(), platform::osDisplayName() + " " + platform::archName());
}

TEST(Platform, HomeFallsBackToPasswordDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr) << "the test account has no password database entry";
  {
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(platform::homeDir(), pw->pw_dir);
  }
  {
    test::ScopedEnv home("HOME", "");
    EXPECT_EQ(platform::homeDir(), pw->pw_dir);
  }
  test::ScopedEnv home("HOME", "/some/where");
  EXPECT_EQ(platform::homeDir(), "/some/where");
}

class DevModeScope {
 public:
  explicit DevModeScope(bool on) : old_(DevMode()) { SetDevMode(on); }
  ~DevModeScope() { SetDevMode(old_); }

 private:
  bool old_;
};

TEST(Endpoints, OverridesApplyOnlyInDevMode) {
  const std::string primary(build::kApiPrimary), secondary(build::kApiSecondary);
  struct Case {
    bool dev;
    std::optional<std::string> base, sec;
    std::string wantBase, wantSec;
  };
  for (const Case& c : std::vector<Case>{
           {false, std::nullopt, std::nullopt, primary, secondary},
           {false, "http://127.0.0.1:1", "http://127.0.0.1:2", primary, secondary},
           {true, std::nullopt, std::nullopt, primary, secondary},
           {true, "  http://127.0.0.1:1 ", std::nullopt, "http://127.0.0.1:1", ""},
           {true, "http://127.0.0.1:1", " http://127.0.0.1:2\n", "http://127.0.0.1:1", "http://127.0.0.1:2"},
           {true, "   ", std::nullopt, primary, secondary},
           {true, std::nullopt, "http://127.0.0.1:2", primary, "http://127.0.0.1:2"},
       }) {
    DevModeScope dev(c.dev);
    test::ScopedEnv base("VDFT_API_BASE", c.base);
    test::ScopedEnv sec("VDFT_API_BASE_SECONDARY", c.sec);
    EXPECT_EQ(APIBase(), c.wantBase) << c.dev << " " << c.base.value_or("<unset>");
    EXPECT_EQ(APISecondary(), c.wantSec) << c.dev << " " << c.base.value_or("<unset>");
  }
}

TEST(Endpoints, ComputeDevMode) {
  EXPECT_TRUE(ComputeDevMode("dev", nullptr));
  EXPECT_TRUE(ComputeDevMode("0.3.10", "1"));
  EXPECT_FALSE(ComputeDevMode("0.3.10", nullptr));
  EXPECT_FALSE(ComputeDevMode("0.3.10", " 1"));
  EXPECT_FALSE(ComputeDevMode("0.3.10", "true"));
  EXPECT_FALSE(ComputeDevMode("Dev", "0"));
}

TEST(Endpoints, IsContainer) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {"", false},
                                         {"1", true},
                                         {"TRUE", true},
                                         {"  yes ", true},
                                         {"On", true},
                                         {"y", false},
                                         {"enabled", false},
                                         {"0", false}}) {
    test::ScopedEnv env("VDFT_CONTAINER", c.value);
    EXPECT_EQ(IsContainer(), c.want) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace vdft::config
