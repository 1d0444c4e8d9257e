#include <chrono>
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "private/fsutil.hpp"
#include "private/identity_store.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
namespace fs = std::filesystem;

const std::string kTeam = "3f2b8c1e-9d4a-4c6b-8e7f-1a2b3c4d5e6f";

// A valid identity in canonical form with one personal device enrolled in one network.
Devices sampleDevices() {
  Enrollment e{"priv", "pub", "auth<&>", "", true, 18446744073709551615ull, -5};
  DeviceIdentity d{"dev-1", "machine-a", "cred-a", "personal", {{"net-1", e}}};
  return {{"personal", d}};
}

// ASCII/BMP text to UTF-16 code units in the chosen byte order.
std::string utf16(std::u16string_view s, bool bigEndian, bool bom) {
  std::string out;
  if (bom) out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : s) {
    char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    if (bigEndian) {
      out += hi;
      out += lo;
    } else {
      out += lo;
      out += hi;
    }
  }
  return out;
}

std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

const std::string kMinimal =
    R"({"devices":{"personal":{"id":"d","machine":"m","credential":"c","workspace":"personal"}}})";

TEST(PrivateIdentityDecode, EncodingsAndStructureRules) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: decodes
  };
  std::string unpairedHigh = utf16(widen(R"({"devices":{}, "x":")"), false, true) + std::string("\x00\xD8", 2) +
                             utf16(widen(R"("})"), false, false);
  std::string unpairedLow = utf16(widen(R"({"devices":{}, "x":")"), false, true) + std::string("\x00\xDC", 2) +
                            utf16(widen(R"("})"), false, false);
  std::vector<Case> cases = {
      {"utf16 le with mark", utf16(widen(kMinimal), false, true), nullptr},
      {"utf16 le without mark", utf16(widen(kMinimal), false, false), nullptr},
      {"utf16 be with mark", utf16(widen(kMinimal), true, true), nullptr},
      {"utf16 be without mark", utf16(widen(kMinimal), true, false), nullptr},
      {"utf16 odd length", utf16(widen(kMinimal), false, true) + "}", "incomplete UTF-16 identity"},
      {"unpaired high surrogate", unpairedHigh, "invalid UTF-16 identity"},
      {"unpaired low surrogate", unpairedLow, "invalid UTF-16 identity"},
      {"utf8 mark and whitespace", "\xEF\xBB\xBF \r\n" + kMinimal + "\n\t\0\0", nullptr},
      {"invalid utf8", std::string(R"({"devices":{}, "x":")") + "\xC3\x28" + R"("})", "invalid UTF-8 identity"},
      {"no devices", R"({"other":{}})", "identity must contain a devices object"},
      {"null devices", R"({"devices":null})", "identity must contain a devices object"},
      {"empty devices", R"({"devices":{}})", nullptr},
      {"workspace differs from key",
       R"({"devices":{"personal":{"machine":"m","credential":"c","workspace":")" + kTeam + R"("}}})",
       "identity contains an incomplete device"},
      {"team device under its uuid",
       R"({"devices":{")" + kTeam + R"(":{"machine":"m","credential":"c","workspace":")" + kTeam + R"("}}})", nullptr},
      {"empty machine", R"({"devices":{"personal":{"machine":"","credential":"c","workspace":"personal"}}})",
       "identity contains an incomplete device"},
      {"missing credential", R"({"devices":{"personal":{"machine":"m","workspace":"personal"}}})",
       "identity contains an incomplete device"},
      {"null device", R"({"devices":{"personal":null}})", "identity contains an incomplete device"},
      {"null network",
       R"({"devices":{"personal":{"machine":"m","credential":"c","workspace":"personal","networks":{"n1":null}}}})",
       "identity contains an incomplete network"},
      {"empty network id",
       R"({"devices":{"personal":{"machine":"m","credential":"c","workspace":"personal","networks":{"":{}}}}})",
       "identity contains an incomplete network"},
      {"null networks",
       R"({"devices":{"personal":{"machine":"m","credential":"c","workspace":"personal","networks":null}}})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = decodeIdentity(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().message());
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // Malformed JSON and wrong member types are parse errors, not structural ones.
  for (std::string bad : {std::string(R"({"devices":)"), std::string(R"({"devices":{"personal":{"machine":5}}})"),
                          std::string(R"({"devices":{"personal":{"machine":"m","credential":"c","workspace":"personal",
                              "networks":{"n":{"revision":-1}}}}})")}) {
    auto got = decodeIdentity(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_NE(got.error().message().find("json"), std::string::npos) << got.error().message();
  }
}

TEST(PrivateIdentityDecode, Utf16SurrogatePairsBecomeUtf8AndTextIsNormalized) {
  std::u16string text = widen(R"({"devices":{"personal":{"machine":")");
  text += u"\U0001F600";
  text += widen(R"(","credential":"c","workspace":"personal"}}}  )");
  auto got = decodeIdentity(utf16(text, false, true));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->devices.at("personal").machine, "\xF0\x9F\x98\x80");
  EXPECT_EQ(got->normalized.back(), '}');
  EXPECT_EQ(got->normalized.find("\xFF"), std::string::npos);
}

TEST(PrivateIdentityDecode, CanonicalFormRoundTripsEveryField) {
  Devices devices = sampleDevices();
  std::string text = canonicalIdentity(devices);
  EXPECT_NE(text.find("\n  \"devices\": {"), std::string::npos);
  EXPECT_NE(text.find("auth\\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_EQ(text.find("transport_authorization"), std::string::npos) << "empty values are left out";
  EXPECT_NE(text.back(), '\n');
  auto back = decodeIdentity(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->devices, devices);
  EXPECT_EQ(back->normalized, text);
}

class PrivateIdentityStore : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return joinPath(dir.path(), name); }
  void put(const std::string& name, std::string_view bytes, int ageSeconds = 0) {
    ASSERT_TRUE(writeFile(path(name), bytes, 0600).has_value());
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds);
    fs::last_write_time(path(name), t);
  }
  std::string get(const std::string& name) const {
    auto r = readFile(path(name));
    return r ? *r : "<missing>";
  }
  std::vector<std::string> names(const std::string& prefix, const std::string& suffix) const {
    return *listMatching(dir.path(), prefix, suffix);
  }
  std::vector<std::string> allNames() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  LoadedIdentity load() {
    auto r = loadIdentity(dir.path());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error.message());
    return r ? *r : LoadedIdentity{};
  }
  test::TempDir dir;
};

TEST_F(PrivateIdentityStore, SaveWritesBackupThenIdentityInCanonicalFormWithPrivateMode) {
  ASSERT_TRUE(saveIdentity(dir.path(), sampleDevices()).has_value());
  std::string canonical = canonicalIdentity(sampleDevices());
  EXPECT_EQ(get("identity.json"), canonical);
  EXPECT_EQ(get("identity.json.bak"), canonical);
  struct stat st {};
  ASSERT_EQ(stat(path("identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(names(".identity-", ".tmp").empty()) << "no temporary file stays behind";
}

TEST_F(PrivateIdentityStore, WriteFailuresAreReportedWithTheirStep) {
  auto s = saveIdentity(path("missing-dir"), sampleDevices());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("save private identity backup: ", 0), 0u) << s.error().message();
  // An identity that does not decode is never written.
  Devices bad = {{"personal", DeviceIdentity{"", "", "c", "personal", {}}}};
  auto b = saveIdentity(dir.path(), bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "identity contains an incomplete device");
  EXPECT_TRUE(allNames().empty());
}

TEST_F(PrivateIdentityStore, EditorUtf16FileIsPreservedAndRewrittenCanonically) {
  std::string canonical = canonicalIdentity(sampleDevices());
  std::u16string wide(canonical.begin(), canonical.end());
  std::string fromEditor = utf16(wide + u"\r\n", false, true);
  put("identity.json", fromEditor);
  LoadedIdentity got = load();
  EXPECT_TRUE(got.recovered);
  EXPECT_FALSE(got.lost);
  EXPECT_EQ(got.devices, sampleDevices());
  EXPECT_EQ(get("identity.json"), canonical);
  EXPECT_EQ(get("identity.json.bak"), canonical);
  ASSERT_EQ(names("identity.corrupt-", ".json").size(), 1u);
  EXPECT_EQ(got.preservedPath, path(names("identity.corrupt-", ".json")[0]));
  EXPECT_EQ(get(baseName(got.preservedPath)), fromEditor) << "the original bytes are kept";
  EXPECT_EQ(identityRecoveryMessage(got.recovered, got.lost, got.preservedPath),
            "Recovered saved Private Networks identity from a complete local copy.");
}

TEST_F(PrivateIdentityStore, TrailingNewlineCountsAsNeedingNormalization) {
  std::string canonical = canonicalIdentity(sampleDevices());
  put("identity.json", canonical + "\n");
  LoadedIdentity got = load();
  EXPECT_TRUE(got.recovered);
  EXPECT_EQ(get("identity.json"), canonical);
  EXPECT_EQ(names("identity.corrupt-", ".json").size(), 1u);
}

TEST_F(PrivateIdentityStore, ValidIdentityGetsFreshBackupSilentlyAndCorruptBackupIsPreserved) {
  std::string canonical = canonicalIdentity(sampleDevices());
  put("identity.json", canonical);
  LoadedIdentity got = load();
  EXPECT_FALSE(got.recovered);
  EXPECT_FALSE(got.lost);
  EXPECT_EQ(identityRecoveryMessage(got.recovered, got.lost, got.preservedPath), "");
  EXPECT_EQ(get("identity.json.bak"), canonical);
  EXPECT_TRUE(names("identity.corrupt-", ".json").empty());

  put("identity.json.bak", "{garbage");
  got = load();
  EXPECT_FALSE(got.recovered);
  EXPECT_EQ(get("identity.json.bak"), canonical);
  auto corrupt = names("identity.corrupt-", ".json");
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_EQ(get(corrupt[0]), "{garbage");
}

TEST_F(PrivateIdentityStore, RecoversFromNewestValidCandidate) {
  Devices older = sampleDevices();
  Devices newer = sampleDevices();
  newer.at("personal").machine = "machine-newer";
  // Backup only: restored from it.
  put("identity.json.bak", canonicalIdentity(older), 60);
  LoadedIdentity got = load();
  EXPECT_TRUE(got.recovered);
  EXPECT_FALSE(got.lost);
  EXPECT_EQ(got.devices, older);
  EXPECT_EQ(get("identity.json"), canonicalIdentity(older));
  EXPECT_TRUE(got.preservedPath.empty());

  // A newer interrupted write wins over the backup, and the candidate is removed afterwards.
  ASSERT_TRUE(removeFile(path("identity.json")).has_value());
  put("identity.json.bak", canonicalIdentity(older), 60);
  put(".identity-abc123.tmp", canonicalIdentity(newer), 10);
  put("identity.json.tmp", "{broken", 30);
  got = load();
  EXPECT_TRUE(got.recovered);
  EXPECT_EQ(got.devices, newer);
  EXPECT_EQ(get("identity.json"), canonicalIdentity(newer));
  EXPECT_EQ(get("identity.json.bak"), canonicalIdentity(newer));
  EXPECT_EQ(get(".identity-abc123.tmp"), "<missing>");
  EXPECT_EQ(get("identity.json.tmp"), "<missing>");
  auto corrupt = names("identity.corrupt-", ".json");
  ASSERT_EQ(corrupt.size(), 1u) << "the broken candidate is preserved before removal";
  EXPECT_EQ(get(corrupt[0]), "{broken");
}

TEST_F(PrivateIdentityStore, RecoveryCandidatesOrderedByModificationTime) {
  put("identity.json.bak", "a", 50);
  put(".identity-1.tmp", "b", 10);
  put(".identity-2.tmp", "c", 70);
  auto c = identityRecoveryFiles(dir.path());
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> want = {path(".identity-1.tmp"), path("identity.json.bak"), path(".identity-2.tmp"),
                                   path("identity.json.tmp")};
  EXPECT_EQ(*c, want) << "newest first, the missing one last";
}

TEST_F(PrivateIdentityStore, CorruptIdentityWithoutCandidatesIsPreservedAndReportedLost) {
  put("identity.json", R"({"devices":{"personal":{"machine":"m","credential":"c","workspace":")" + kTeam + R"("}}})");
  LoadedIdentity got = load();
  EXPECT_TRUE(got.lost);
  EXPECT_FALSE(got.recovered);
  EXPECT_TRUE(got.devices.empty());
  EXPECT_EQ(get("identity.json"), canonicalIdentity({}));
  ASSERT_FALSE(got.preservedPath.empty());
  EXPECT_NE(get(baseName(got.preservedPath)).find(kTeam), std::string::npos);
  EXPECT_EQ(identityRecoveryMessage(got.recovered, got.lost, got.preservedPath),
            "Saved Private Networks identity was unreadable. Original data preserved at " + got.preservedPath +
                ". Run 'vdft private connect NETWORK_ID --workspace WORKSPACE' again to authorize this device.");
}

TEST_F(PrivateIdentityStore, NothingSavedMeansNothingWritten) {
  LoadedIdentity got = load();
  EXPECT_FALSE(got.recovered);
  EXPECT_FALSE(got.lost);
  EXPECT_TRUE(got.devices.empty());
  EXPECT_TRUE(allNames().empty());
  EXPECT_EQ(identityRecoveryMessage(false, false, ""), "");
}

TEST_F(PrivateIdentityStore, PurgeRemovesIdentityFilesOnly) {
  for (const char* n : {"identity.json", "identity.json.tmp", "identity.json.bak", "verification.pem",
                        "identity.corrupt-1.json", ".identity-9.tmp", "forwarding.json", "startup-error.log"}) {
    put(n, "x");
  }
  ASSERT_TRUE(purgeIdentityFiles(dir.path()).has_value());
  EXPECT_EQ(allNames(), (std::vector<std::string>{"forwarding.json", "startup-error.log"}));
  EXPECT_TRUE(purgeIdentityFiles(dir.path()).has_value()) << "absent files are fine";
}

}  // namespace
}  // namespace vdft::privnet
