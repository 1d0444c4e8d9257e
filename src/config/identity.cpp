#include "config/identity.hpp"

#include <array>
#include <cstdint>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "platform/host.hpp"

namespace vdft::config {

std::string GenerateDeviceID() {
  std::array<std::uint8_t, 16> b{};
  platform::secureRandom(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant (binary 10)
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

namespace {

// The 8-4-4-4-12 lower-case hex form that GenerateDeviceID produces.
bool isDeviceID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string DeviceIDPath() { return PathIn("device_id"); }

Status RememberDeviceID(std::string_view id) {
  if (auto st = EnsureDir(); !st) return st;
  return writeFileAtomic(DeviceIDPath(), std::string(id) + "\n", 0600);
}

std::string GetOrCreateDeviceID() {
  if (auto c = Load(); c && !c->DeviceID.empty()) return c->DeviceID;
  // Logged out: the identity this machine had at its last login, unless the file was mangled.
  if (auto kept = readFile(DeviceIDPath())) {
    std::string id = trim(*kept);
    if (isDeviceID(id)) return id;
  }
  return GenerateDeviceID();
}

std::string DeviceName() {
  std::string h = platform::hostName();
  return h.empty() ? "Unknown" : h;
}

std::string PlatformInfo() { return platform::osDisplayName() + " " + platform::archName(); }

}  // namespace vdft::config
