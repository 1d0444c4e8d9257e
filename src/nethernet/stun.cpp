#include "nethernet/stun.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <vector>

namespace vdft::nethernet {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::string_view viewOf(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()) + at, n};
}

}  // namespace

const StunAttribute* StunMessage::get(std::uint16_t t) const {
  for (const auto& a : attributes) {
    if (a.type == t) return &a;
  }
  return nullptr;
}

bool looksLikeSTUN(std::span<const std::uint8_t> d) {
  return d.size() >= 8 && d[0] < 64 && be32(d, 4) == kStunMagicCookie;
}

Result<StunMessage> decodeStun(std::span<const std::uint8_t> d) {
  if (d.size() < 20) return fail("STUN message too short");
  if ((d[0] & 0xC0) != 0) return fail("STUN message type has its top bits set");
  if (be32(d, 4) != kStunMagicCookie) return fail("STUN magic cookie mismatch");
  std::size_t length = be16(d, 2);
  if (length + 20 != d.size()) return fail("STUN message length mismatch");
  StunMessage m;
  m.type = be16(d, 0);
  m.transactionId = viewOf(d, 8, 12);
  m.raw = d;
  std::size_t off = 20;
  while (off < d.size()) {
    if (d.size() - off < 4) return fail("STUN attribute header truncated");
    std::uint16_t type = be16(d, off);
    std::size_t len = be16(d, off + 2);
    std::size_t padded = (len + 3) & ~std::size_t{3};
    if (d.size() - off - 4 < padded) return fail("STUN attribute value truncated");
    m.attributes.push_back({type, off, viewOf(d, off + 4, len)});
    off += 4 + padded;
  }
  return m;
}

Result<BindingRequest> bindingRequest(std::span<const std::uint8_t> d) {
  if (d.size() < 20 || d[0] > 63 || be32(d, 4) != kStunMagicCookie || d.size() != std::size_t{be16(d, 2)} + 20 ||
      d.size() % 4 != 0) {
    return fail("invalid STUN header");
  }
  bool username = false, integrity = false, fingerprint = false;
  std::size_t off = 20;
  while (off < d.size()) {
    if (d.size() - off < 4) return fail("truncated STUN attribute");
    std::uint16_t type = be16(d, off);
    std::size_t len = be16(d, off + 2);
    std::size_t padded = (len + 3) & ~std::size_t{3};
    if (d.size() - off - 4 < padded) return fail("truncated STUN value");
    std::size_t next = off + 4 + padded;
    switch (type) {
      case kAttrUsername:
        if (username || integrity || len == 0) return fail("invalid USERNAME");
        username = true;
        break;
      case kAttrMessageIntegrity:
        if (integrity || !username || len != 20) return fail("invalid MESSAGE-INTEGRITY");
        integrity = true;
        break;
      case kAttrFingerprint:
        if (fingerprint || !integrity || len != 4 || next != d.size()) return fail("invalid FINGERPRINT");
        fingerprint = true;
        break;
      default:
        if (integrity) return fail("unsigned STUN attribute");
        break;
    }
    off = next;
  }
  if (!username || !integrity) return fail("missing STUN authentication");
  auto msg = decodeStun(d);
  if (!msg) return std::unexpected(msg.error());
  if (msg->type != kStunBindingRequest) return fail("expected Binding Request");
  if (fingerprint) {
    if (auto st = checkFingerprint(*msg); !st) return std::unexpected(st.error());
  }
  BindingRequest out;
  out.username = std::string(msg->get(kAttrUsername)->value);
  out.message = std::move(*msg);
  return out;
}

std::string hmacSha1(std::string_view key, std::span<const std::uint8_t> data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac, &macLen);
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

std::uint32_t stunCrc32(std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

Status checkMessageIntegrity(const StunMessage& m, std::string_view password) {
  const StunAttribute* mi = m.get(kAttrMessageIntegrity);
  if (mi == nullptr || mi->value.size() != 20) return fail("integrity check failed");
  // The MAC covers everything before the attribute, with the header's length pretending the
  // message ends right after MESSAGE-INTEGRITY (a FINGERPRINT may follow it).
  std::vector<std::uint8_t> covered(m.raw.begin(), m.raw.begin() + static_cast<std::ptrdiff_t>(mi->offset));
  std::size_t length = mi->offset + 24 - 20;
  covered[2] = static_cast<std::uint8_t>(length >> 8);
  covered[3] = static_cast<std::uint8_t>(length & 0xFF);
  std::string mac = hmacSha1(password, covered);
  if (mac.size() != 20 || CRYPTO_memcmp(mac.data(), mi->value.data(), 20) != 0) {
    return fail("integrity check failed");
  }
  return {};
}

Status checkFingerprint(const StunMessage& m) {
  const StunAttribute* fp = m.get(kAttrFingerprint);
  if (fp == nullptr || fp->value.size() != 4) return fail("fingerprint check failed");
  std::uint32_t want = stunCrc32(m.raw.first(fp->offset)) ^ kFingerprintXor;
  auto v = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(fp->value.data()), 4);
  if (be32(v, 0) != want) return fail("fingerprint check failed");
  return {};
}

}  // namespace vdft::nethernet
