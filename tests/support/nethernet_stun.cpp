/*
 * Assembles STUN messages byte by byte, big-endian, for tests. stunMessage() lays down the 20-byte
 * header and the attributes; signedBindingRequest() then appends the integrity and fingerprint
 * attributes, rewriting the length field before each computation.
 */
#include "support/nethernet_stun.hpp"

#include "nethernet/stun.hpp"

namespace vdft::nethernet::test {

namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

void append(std::vector<std::uint8_t>& b, std::uint16_t type, const std::string& value) {
  std::size_t at = b.size();
  b.resize(at + 4);
  put16(b, at, type);
  // The length field holds the size without padding: a 5-byte value stores 5 but occupies 4 + 5 +
  // 3 = 12 bytes.
  put16(b, at + 2, value.size());
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4 != 0) b.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> stunMessage(std::uint16_t type, const std::vector<StunAttr>& attrs) {
  std::vector<std::uint8_t> b(20, 0);
  put16(b, 0, type);
  b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
  for (int i = 8; i < 20; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  for (const auto& a : attrs) append(b, a.type, a.value);
  put16(b, 2, b.size() - 20);
  return b;
}

std::vector<std::uint8_t> signedBindingRequest(const std::string& username, const std::string& password,
                                               bool fingerprint, std::uint16_t type) {
  auto b = stunMessage(type, {{0x0024, std::string("\x6e\x00\x01\xff", 4)}, {kAttrUsername, username}});
  // The MAC must be computed with a length that already includes its own attribute: 4 header bytes
  // plus 20 of HMAC-SHA1.
  put16(b, 2, b.size() - 20 + 24);
  std::string mac = hmacSha1(password, b);
  append(b, kAttrMessageIntegrity, mac);
  if (fingerprint) {
    // Likewise for the fingerprint: 4 header bytes plus a 4-byte CRC.
    put16(b, 2, b.size() - 20 + 8);
    std::uint32_t crc = stunCrc32(b) ^ kFingerprintXor;
    std::string v{static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                  static_cast<char>(crc)};
    append(b, kAttrFingerprint, v);
  }
  put16(b, 2, b.size() - 20);
  return b;
}

}  // namespace vdft::nethernet::test
