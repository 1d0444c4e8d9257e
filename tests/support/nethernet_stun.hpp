// Builds STUN Binding Requests for the NetherNet relay tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdft::nethernet::test {

struct StunAttr {
  std::uint16_t type;
  std::string value;
};

// Header plus attributes, each padded to 4 bytes; the length field covers them all.
std::vector<std::uint8_t> stunMessage(std::uint16_t type, const std::vector<StunAttr>& attrs);

// A Binding Request with USERNAME, MESSAGE-INTEGRITY keyed by `password` and, when asked,
// FINGERPRINT, computed as RFC 5389 describes.
std::vector<std::uint8_t> signedBindingRequest(const std::string& username, const std::string& password,
                                               bool fingerprint = true, std::uint16_t type = 0x0001);

}  // namespace vdft::nethernet::test
