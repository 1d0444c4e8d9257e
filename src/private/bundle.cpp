#include "private/bundle.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/json.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::privnet {
namespace fs = std::filesystem;

namespace {

Error typeError(const Json& v, std::string_view field) {
  return errorf("json: cannot unmarshal {} into manifest field {}", v.type_name(), field);
}

}  // namespace

Result<Manifest> parseManifest(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  Manifest m;
  const Json& j = *parsed;
  if (j.is_null()) return m;
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal {} into manifest", j.type_name()));
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(typeError(*it, key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"signature", &m.signature}, std::pair{"version", &m.version},
                          std::pair{"os", &m.os}, std::pair{"arch", &m.arch}}) {
    if (auto s = str(key, *out); !s) return fail(s.error());
  }
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(typeError(*it, "files"));
    for (auto& [k, v] : it->items()) {
      if (v.is_null()) {
        m.files[k] = "";
      } else if (v.is_string()) {
        m.files[k] = v.get<std::string>();
      } else {
        return fail(typeError(v, "files"));
      }
    }
  }
  if (auto it = j.find("schema"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(typeError(*it, "schema"));
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(typeError(*it, "schema"));
    }
    m.schema = it->get<std::int64_t>();
  }
  if (auto it = j.find("sequence"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return fail(typeError(*it, "sequence"));
    m.sequence = it->get<std::uint64_t>();
  }
  return m;
}

std::string ManifestPayload(const Manifest& m) {
  OrderedJson files = OrderedJson::object();
  for (auto& [name, digest] : m.files) files[name] = digest;  // std::map: byte order
  OrderedJson p = OrderedJson::object();
  p["files"] = std::move(files);
  p["version"] = m.version;
  p["schema"] = m.schema;
  p["os"] = m.os;
  p["arch"] = m.arch;
  p["sequence"] = m.sequence;
  return jsonCompact(p);
}

Result<std::string> decodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in;
  for (char c : text) {
    if (c != '\r' && c != '\n') in += c;
  }
  if (in.size() % 4 != 0) return fail(errorf("illegal base64 data at input byte {}", in.size() / 4 * 4));
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned vals[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      bool last = i + 4 == in.size();
      if (c == '=' && last && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        ++pad;
        vals[k] = 0;
        continue;
      }
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos || pad > 0) return fail(errorf("illegal base64 data at input byte {}", i + k));
      vals[k] = static_cast<unsigned>(pos);
    }
    unsigned v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

namespace {

bool verifyEd25519(std::string_view key, std::string_view sig, std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Result<ExtractedBundle> extractMembers(const std::vector<BundleMember>& members) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "vdft-private-bundle-XXXXXX").string();
  if (!os::makeTempDir(pattern)) return fail(systemError("create bundle directory", errno));
  std::string dir = pattern;
  auto cleanup = [dir] {
    std::error_code e;
    fs::remove_all(dir, e);
  };
  for (const auto& m : members) {
    if (auto s = writeFile(joinPath(dir, m.name), m.bytes, m.mode); !s) {
      cleanup();
      return fail(s.error());
    }
  }
  ExtractedBundle out{dir, false, cleanup};
  std::string signature;
  std::uint64_t sequence = 0;
  for (const auto& m : members) {
    if (m.name != kManifestFile) continue;
    if (auto parsed = parseManifest(m.bytes)) {
      signature = parsed->signature;
      sequence = parsed->sequence;
    }
  }
  out.development = signature.empty() || sequence == 0;
  return out;
}

Result<ExtractedBundle> Extract() {
  auto members = embeddedBundle();
  if (members.empty()) return fail("this build carries no private service bundle");
  return extractMembers(members);
}

Result<VerifiedFiles> verifiedBundleWithKey(const std::string& dir, bool allowDevelopment,
                                            std::string_view releaseKey) {
  VerifiedFiles set;
  for (const char* name : {kServiceExe, kWintunDll}) {
    auto bytes = readFile(joinPath(dir, name));
    if (!bytes) return fail(bytes.error());
    set[name] = std::move(*bytes);
  }
  if (releaseKey.empty()) {
    if (allowDevelopment) return set;
    return fail(Error(
        "release_verification_unconfigured: use a signed release; development installation requires "
        "--allow-development-build",
        "release_verification_unconfigured"));
  }
  auto raw = readFile(joinPath(dir, kManifestFile));
  if (!raw) return fail(raw.error());
  auto manifest = parseManifest(*raw);
  if (!manifest) return fail(manifest.error());
  auto key = decodeBase64(releaseKey);
  if (!key || key->size() != 32) return fail("invalid embedded release key");
  auto sig = decodeBase64(manifest->signature);
  if (!sig) return fail(sig.error());
  if (!verifyEd25519(*key, *sig, ManifestPayload(*manifest))) return fail("release signature verification failed");
  if (manifest->schema != 1 || manifest->os != kBundleOs || manifest->arch != kBundleArch ||
      manifest->version.empty() || manifest->sequence == 0) {
    return fail(Error("release_compatibility_error: bundle platform or engine/IPC schema does not match this client",
                      "release_compatibility_error"));
  }
  for (const char* name : {kServiceExe, kWintunDll}) {
    auto it = manifest->files.find(name);
    if (it == manifest->files.end()) return fail(std::string("release manifest is missing ") + name);
    if (!equalFold(sha256Hex(set[name]), it->second)) return fail(std::string("release file integrity failed: ") + name);
  }
  set[kManifestFile] = std::move(*raw);
  return set;
}

Result<VerifiedFiles> verifiedBundle(const std::string& dir, bool allowDevelopment) {
  return verifiedBundleWithKey(dir, allowDevelopment, build::kReleasePublicKey);
}

Status checkUpdateSequence(std::string_view installed, std::string_view update) {
  if (installed.empty()) return {};
  auto a = parseManifest(installed);
  auto b = parseManifest(update);
  if (!a || !b) return fail("invalid installed or update manifest");
  if (a->sequence >= b->sequence) {
    return fail(Error("release_rollback_rejected: update sequence must be newer than the installed release",
                      "release_rollback_rejected"));
  }
  return {};
}

std::string wintunSignatureScript(const std::string& path) {
  return "$s=Get-AuthenticodeSignature -LiteralPath " + psLiteral(path) +
         "; if($s.Status -ne 'Valid' -or $s.SignerCertificate.Subject -notmatch 'WireGuard'){throw 'Official "
         "signed Wintun driver required'}";
}

Status verifyWintun(const std::string& path, const ToolRunner& runner) {
#ifdef _WIN32
  return run("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", wintunSignatureScript(path)}, runner);
#else
  // Nothing on Linux loads the Windows TUN driver and there is no Authenticode to check it
  // with; the manifest digest already binds the bytes.
  (void)path;
  (void)runner;
  return {};
#endif
}

}  // namespace vdft::privnet
