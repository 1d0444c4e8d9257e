#include "config/identity.hpp"

#include <array>
#include <cstdint>

#include "config/credentials.hpp"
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

std::string GetOrCreateDeviceID() {
  if (auto c = Load(); c && !c->DeviceID.empty()) return c->DeviceID;
  return GenerateDeviceID();
}

std::string DeviceName() {
  std::string h = platform::hostName();
  return h.empty() ? "Unknown" : h;
}

std::string PlatformInfo() { return platform::osDisplayName() + " " + platform::archName(); }

}  // namespace vdft::config
