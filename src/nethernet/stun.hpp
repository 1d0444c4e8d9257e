// The part of STUN (RFC 5389) the UDP relay needs: validating a player's Binding Request
// before anything of it reaches the Bedrock server, and the two integrity checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vdft::nethernet {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554e;

struct StunAttribute {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the attribute header within the message
  std::string_view value;
};

// A decoded message; views point into the datagram it was decoded from.
struct StunMessage {
  std::uint16_t type = 0;
  std::string_view transactionId;
  std::vector<StunAttribute> attributes;
  std::span<const std::uint8_t> raw;

  const StunAttribute* get(std::uint16_t type) const;
};

struct BindingRequest {
  StunMessage message;
  std::string username;
};

// Plain RFC 5389 decoding of a whole datagram (header and attribute walk).
Result<StunMessage> decodeStun(std::span<const std::uint8_t> datagram);

// Validates a player's Binding Request: the framing and attribute order checks come first,
// in a fixed order, so that the first failing rule names the error.
Result<BindingRequest> bindingRequest(std::span<const std::uint8_t> datagram);

// RFC 5389 section 15.4 with short-term credentials: HMAC-SHA1 keyed by the password.
Status checkMessageIntegrity(const StunMessage& message, std::string_view password);
// RFC 5389 section 15.5: CRC-32 of the message before the attribute, xor 0x5354554e.
Status checkFingerprint(const StunMessage& message);

// At least 8 bytes, first byte below 64, magic cookie at bytes 4..7.
bool looksLikeSTUN(std::span<const std::uint8_t> datagram);

// Helpers shared with tests that build signed requests.
std::string hmacSha1(std::string_view key, std::span<const std::uint8_t> data);
std::uint32_t stunCrc32(std::span<const std::uint8_t> data);

}  // namespace vdft::nethernet
