/*
 * Publishes a daemon's address and token in a file, and makes and compares that token. A starting
 * server calls randomToken, then writeInfo; a closing one calls removeInfoIfOwned. Other processes
 * find the daemon by loading the same record with readInfo.
 */
#include "ipc/info.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "config/paths.hpp"

namespace vdft::ipc {

std::string infoPath(const std::string& dir) { return joinPath(dir, "daemon.json"); }
std::string logPath(const std::string& dir) { return joinPath(dir, "daemon.log"); }
std::string infoPath() { return infoPath(config::Dir()); }
std::string logPath() { return logPath(config::Dir()); }

Status writeInfo(const std::string& dir, const DaemonInfo& info) {
  // The directory must exist before the temporary file can be written.
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  // Written through a temporary file so a reader never sees half a file (and takes it for
  // "no daemon").
  return writeFileAtomic(infoPath(dir), jsonIndent(toJson(info)), 0600);
}

Result<DaemonInfo> readInfo(const std::string& dir) {
  auto text = readFile(infoPath(dir));
  if (!text) return fail(text.error());
  Json j;
  if (auto st = decodeRaw(*text, j); !st) return fail(st.error());
  DaemonInfo info;
  if (auto st = fromJson(j, info); !st) return fail(st.error());
  return info;
}

void removeInfo(const std::string& dir) { (void)removeFile(infoPath(dir)); }

void removeInfoIfOwned(const std::string& dir, const std::string& token) {
  auto info = readInfo(dir);
  // A file that can't be read or decoded counts as not owned and is left in place.
  if (!info || !tokenEquals(info->token, token)) return;
  removeInfo(dir);
}

Result<std::string> randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("random token: secure random source unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // The high half goes first: byte 0x3f becomes '3' then 'f', so 32 bytes fill the 64 reserved
    // characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool tokenEquals(std::string_view a, std::string_view b) {
  // The length is not secret (always 64 digits); the contents are.
  if (a.size() != b.size()) return false;
  // Reads a.size() bytes from both views, which the size check above keeps in bounds.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vdft::ipc
