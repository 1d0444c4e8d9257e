// The private-network service release carried inside vdft: its four files, written out to a
// temporary directory, proven genuine by the signed manifest, and guarded against rollback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "private/tool.hpp"

namespace vdft::privnet {

inline constexpr const char* kServiceExe = "vdft-private-service.exe";
inline constexpr const char* kManifestFile = "private-manifest.json";
inline constexpr const char* kWintunDll = "wintun.dll";
inline constexpr const char* kWintunLicense = "WINTUN-LICENSE.txt";

// The platform this client runs on, as release manifests name it.
#ifdef _WIN32
inline constexpr std::string_view kBundleOs = "windows";
#else
inline constexpr std::string_view kBundleOs = "linux";
#endif
inline constexpr std::string_view kBundleArch = "amd64";

struct Manifest {
  std::map<std::string, std::string> files;  // member name -> SHA-256 hex
  std::string signature;                     // base64 Ed25519 signature over ManifestPayload
  std::string version;
  std::int64_t schema = 0;
  std::string os;
  std::string arch;
  std::uint64_t sequence = 0;
};

Result<Manifest> parseManifest(std::string_view text);
// The exact bytes the release process signs.
std::string ManifestPayload(const Manifest& m);

struct BundleMember {
  std::string name;
  std::string_view bytes;
  unsigned mode;
};
// The members embedded in this executable, in writing order; empty when the executable
// carries no bundle (a test program, say).
std::vector<BundleMember> embeddedBundle();

struct ExtractedBundle {
  std::string dir;
  bool development = false;
  std::function<void()> cleanup;  // removes the directory with everything in it
};
Result<ExtractedBundle> Extract();
Result<ExtractedBundle> extractMembers(const std::vector<BundleMember>& members);

// Member name -> bytes of the files Part of installation takes.
using VerifiedFiles = std::map<std::string, std::string>;
Result<VerifiedFiles> verifiedBundle(const std::string& dir, bool allowDevelopment);
// The same with the release key given (base64; empty = unconfigured).
Result<VerifiedFiles> verifiedBundleWithKey(const std::string& dir, bool allowDevelopment, std::string_view releaseKey);

Status checkUpdateSequence(std::string_view installed, std::string_view update);

// The PowerShell check of the driver library's vendor signature.
std::string wintunSignatureScript(const std::string& path);
Status verifyWintun(const std::string& path, const ToolRunner& runner = runProcess);

// Standard base64 with padding, strictly decoded.
Result<std::string> decodeBase64(std::string_view text);
std::string sha256Hex(std::string_view bytes);

}  // namespace vdft::privnet
