#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "private/bundle.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
namespace fs = std::filesystem;

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A release signer made for the test: a fresh Ed25519 key pair.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  std::string publicKey() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return base64(raw);
  }
  std::string sign(std::string_view msg) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return base64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

const std::string kExe = "service executable bytes";
const std::string kDll = "driver library bytes";
const std::string kLicense = "licence text";

Manifest releaseManifest() {
  Manifest m;
  m.files = {{kServiceExe, sha256Hex(kExe)}, {kWintunDll, sha256Hex(kDll)}, {kWintunLicense, sha256Hex(kLicense)}};
  m.version = "0.3.10";
  m.schema = 1;
  m.os = std::string(kBundleOs);
  m.arch = std::string(kBundleArch);
  m.sequence = 20261110161757ull;
  return m;
}

// The manifest file as the release process stores it: indented, signature included.
std::string manifestText(const Manifest& m, const std::string& signature, const std::string& extra = "") {
  OrderedJson j = OrderedJson::object();
  j["files"] = OrderedJson(m.files);
  j["signature"] = signature;
  j["version"] = m.version;
  j["schema"] = m.schema;
  j["os"] = m.os;
  j["arch"] = m.arch;
  j["sequence"] = m.sequence;
  if (!extra.empty()) j[extra] = "ignored";
  return jsonIndent(j);
}

class PrivateBundle : public ::testing::Test {
 protected:
  void writeBundle(const std::string& manifest, bool withDll = true) {
    ASSERT_TRUE(writeFile(joinPath(dir.path(), kServiceExe), kExe, 0700).has_value());
    if (withDll) {
      ASSERT_TRUE(writeFile(joinPath(dir.path(), kWintunDll), kDll, 0600).has_value());
    }
    ASSERT_TRUE(writeFile(joinPath(dir.path(), kManifestFile), manifest, 0600).has_value());
  }
  std::string verifyError(bool allowDev = false) {
    auto r = verifiedBundleWithKey(dir.path(), allowDev, signer.publicKey());
    return r ? "ok" : r.error().message();
  }
  Signer signer;
  test::TempDir dir;
};

TEST(PrivateBundlePayload, ExactBytesWithHtmlSafeEscaping) {
  Manifest m;
  m.files = {{"b.exe", "AB"}, {"a<&>.dll", "cd"}};
  m.version = "1.0\u2028x";
  m.schema = 1;
  m.os = "windows";
  m.arch = "amd64";
  m.sequence = 18446744073709551615ull;
  m.signature = "not part of it";
  EXPECT_EQ(ManifestPayload(m),
            R"({"files":{"a\u003c\u0026\u003e.dll":"cd","b.exe":"AB"},"version":"1.0\u2028x","schema":1,)"
            R"("os":"windows","arch":"amd64","sequence":18446744073709551615})");
}

TEST(PrivateBundlePayload, Base64IsStrict) {
  EXPECT_EQ(*decodeBase64("aGk="), "hi");
  EXPECT_EQ(*decodeBase64("aGlq"), "hij");
  EXPECT_EQ(*decodeBase64("aA=="), "h");
  for (const char* bad : {"aGk", "a=Gk", "aG=k", "aGk*", "aA==aGlq"}) EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
}

TEST_F(PrivateBundle, SignedReleaseVerifiesWithUpperCaseDigestsAndUnknownMembers) {
  Manifest m = releaseManifest();
  for (auto& [name, digest] : m.files) {
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string text = manifestText(m, signer.sign(ManifestPayload(m)), "released_by");
  writeBundle(text);
  auto r = verifiedBundleWithKey(dir.path(), false, signer.publicKey());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(r->at(kServiceExe), kExe);
  EXPECT_EQ(r->at(kWintunDll), kDll);
  EXPECT_EQ(r->at(kManifestFile), text) << "the manifest's bytes exactly as extracted";
}

TEST_F(PrivateBundle, AnyChangeToASignedFieldBreaksTheSignature) {
  Manifest signedM = releaseManifest();
  std::string sig = signer.sign(ManifestPayload(signedM));
  std::vector<std::pair<const char*, std::function<void(Manifest&)>>> edits = {
      {"licence digest", [](Manifest& m) { m.files[kWintunLicense] = sha256Hex("other licence"); }},
      {"service digest", [](Manifest& m) { m.files[kServiceExe] = sha256Hex("x"); }},
      {"extra file", [](Manifest& m) { m.files["extra.txt"] = sha256Hex("x"); }},
      {"version", [](Manifest& m) { m.version = "0.3.11"; }},
      {"schema", [](Manifest& m) { m.schema = 2; }},
      {"os", [](Manifest& m) { m.os = "plan9"; }},
      {"arch", [](Manifest& m) { m.arch = "arm64"; }},
      {"sequence", [](Manifest& m) { m.sequence += 1; }},
  };
  for (auto& [what, edit] : edits) {
    Manifest m = signedM;
    edit(m);
    writeBundle(manifestText(m, sig));
    EXPECT_EQ(verifyError(), "release signature verification failed") << what;
  }
}

TEST_F(PrivateBundle, ChecksRunInOrder) {
  // Correctly signed but incompatible: the compatibility message.
  Manifest m = releaseManifest();
  m.schema = 2;
  writeBundle(manifestText(m, signer.sign(ManifestPayload(m))));
  EXPECT_EQ(verifyError(), "release_compatibility_error: bundle platform or engine/IPC schema does not match this client");
  // Wrongly signed and incompatible: the signature message wins.
  Manifest other = m;
  other.version = "9";
  writeBundle(manifestText(m, signer.sign(ManifestPayload(other))));
  EXPECT_EQ(verifyError(), "release signature verification failed");
  for (auto edit : std::vector<std::function<void(Manifest&)>>{[](Manifest& x) { x.version = ""; },
                                                               [](Manifest& x) { x.sequence = 0; },
                                                               [](Manifest& x) { x.os = "windows-x"; }}) {
    Manifest c = releaseManifest();
    edit(c);
    writeBundle(manifestText(c, signer.sign(ManifestPayload(c))));
    EXPECT_NE(verifyError().find("release_compatibility_error"), std::string::npos);
  }
  // Missing digest and wrong digest.
  Manifest missing = releaseManifest();
  missing.files.erase(kWintunDll);
  writeBundle(manifestText(missing, signer.sign(ManifestPayload(missing))));
  EXPECT_EQ(verifyError(), "release manifest is missing wintun.dll");
  Manifest wrong = releaseManifest();
  wrong.files[kServiceExe] = sha256Hex("tampered");
  writeBundle(manifestText(wrong, signer.sign(ManifestPayload(wrong))));
  EXPECT_EQ(verifyError(), "release file integrity failed: vdft-private-service.exe");
  // Bad signature encoding: the decoder's error.
  writeBundle(manifestText(releaseManifest(), "***"));
  EXPECT_NE(verifyError().find("illegal base64 data"), std::string::npos);
  // Unparsable manifest: the parse error, not a signature failure.
  writeBundle("{not json");
  EXPECT_NE(verifyError(), "release signature verification failed");
  EXPECT_NE(verifyError(), "ok");
}

TEST_F(PrivateBundle, MissingDriverFailsBeforeTheManifestIsRead) {
  writeBundle("{not json", false);
  auto r = verifiedBundleWithKey(dir.path(), false, signer.publicKey());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is("not_found")) << r.error().message();
  EXPECT_NE(r.error().message().find("wintun.dll"), std::string::npos) << r.error().message();
}

TEST_F(PrivateBundle, KeyConfigurationRules) {
  writeBundle("{}");
  auto unconfigured = verifiedBundleWithKey(dir.path(), false, "");
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().message(),
            "release_verification_unconfigured: use a signed release; development installation requires "
            "--allow-development-build");
  auto dev = verifiedBundleWithKey(dir.path(), true, "");
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->size(), 2u);
  EXPECT_FALSE(dev->contains(kManifestFile));
  // With a key the development flag changes nothing.
  writeBundle(manifestText(releaseManifest(), ""));
  EXPECT_EQ(verifyError(true), "release signature verification failed");
  for (const char* key : {"!!", "aGk="}) {
    auto r = verifiedBundleWithKey(dir.path(), true, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid embedded release key");
  }
}

TEST(PrivateBundleSequence, RollbackRules) {
  auto text = [](std::uint64_t seq) { return fmt::format(R"({{"sequence":{}}})", seq); };
  EXPECT_TRUE(checkUpdateSequence("", text(1)).has_value());
  EXPECT_TRUE(checkUpdateSequence(text(5), text(6)).has_value());
  for (auto [installed, update] : {std::pair{5, 5}, std::pair{6, 5}}) {
    auto s = checkUpdateSequence(text(installed), text(update));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "release_rollback_rejected: update sequence must be newer than the installed release");
  }
  auto bad = checkUpdateSequence(text(1), "{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid installed or update manifest");
}

TEST(PrivateBundleExtract, WritesMembersWithModesAndFlagsDevelopmentBundles) {
  struct Case {
    std::string manifest;
    bool development;
  };
  std::vector<Case> cases = {
      {R"({"signature":"c2ln","sequence":7})", false},
      {R"({"signature":"","sequence":7})", true},
      {R"({"signature":"c2ln","sequence":0})", true},
      {"not json", true},
  };
  for (auto& c : cases) {
    std::vector<BundleMember> members = {{kServiceExe, kExe, 0700},
                                         {kManifestFile, c.manifest, 0600},
                                         {kWintunDll, kDll, 0600},
                                         {kWintunLicense, kLicense, 0600}};
    auto r = extractMembers(members);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->development, c.development) << c.manifest;
    EXPECT_EQ(fs::path(r->dir).filename().string().rfind("vdft-private-bundle-", 0), 0u);
    EXPECT_EQ(*readFile(joinPath(r->dir, kWintunLicense)), kLicense);
    EXPECT_EQ(fs::status(joinPath(r->dir, kServiceExe)).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(joinPath(r->dir, kWintunDll)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    r->cleanup();
    EXPECT_FALSE(fs::exists(r->dir));
  }
  // A member that cannot be written removes the directory again.
  auto bad = extractMembers({{kServiceExe, kExe, 0700}, {"no/such/dir", "x", 0600}});
  EXPECT_FALSE(bad.has_value());
}

TEST(PrivateBundleWintun, ScriptQuotesThePath) {
  EXPECT_EQ(wintunSignatureScript(R"(C:\Users\O'Neil\wintun.dll)"),
            R"($s=Get-AuthenticodeSignature -LiteralPath 'C:\Users\O''Neil\wintun.dll'; if($s.Status -ne 'Valid' )"
            R"(-or $s.SignerCertificate.Subject -notmatch 'WireGuard'){throw 'Official signed Wintun driver required'})");
}

}  // namespace
}  // namespace vdft::privnet
