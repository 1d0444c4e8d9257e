// STUN checks of the NetherNet relay: RFC 5769 vectors and the order of the request checks.
#include <gtest/gtest.h>

#include "nethernet/stun.hpp"
#include "support/nethernet_stun.hpp"

namespace vdft::nethernet {
namespace {

using test::StunAttr;
using test::stunMessage;

// RFC 5769 section 2.1, "Sample Request".
const std::vector<std::uint8_t> kRfc5769Request = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const std::string kRfc5769Password = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(NetherNetStun, Rfc5769SampleRequestVerifies) {
  auto req = bindingRequest(kRfc5769Request);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->username, "evtj:h6vY");
  EXPECT_TRUE(checkFingerprint(req->message));
  EXPECT_TRUE(checkMessageIntegrity(req->message, kRfc5769Password));
  EXPECT_FALSE(checkMessageIntegrity(req->message, "VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(NetherNetStun, Rfc5769TamperingIsDetected) {
  // A changed byte inside the signed part breaks the MAC; the fingerprint catches it first.
  auto bytes = kRfc5769Request;
  bytes[30] ^= 0x01;  // inside SOFTWARE
  auto req = bindingRequest(bytes);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "fingerprint check failed");

  // Without the fingerprint (length adjusted), the MAC check is what fails.
  bytes.resize(bytes.size() - 8);
  bytes[3] = static_cast<std::uint8_t>(bytes.size() - 20);
  req = bindingRequest(bytes);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_FALSE(checkMessageIntegrity(req->message, kRfc5769Password));

  // A wrong fingerprint value alone.
  bytes = kRfc5769Request;
  bytes.back() ^= 0xFF;
  req = bindingRequest(bytes);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "fingerprint check failed");
}

TEST(NetherNetStun, SignedRequestsRoundTrip) {
  for (bool fp : {true, false}) {
    auto bytes = test::signedBindingRequest("srv:ply", "secret-password", fp);
    auto req = bindingRequest(bytes);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->username, "srv:ply");
    EXPECT_TRUE(checkMessageIntegrity(req->message, "secret-password"));
    EXPECT_FALSE(checkMessageIntegrity(req->message, "secret-passwore"));
  }
}

std::vector<std::uint8_t> withHeader(std::vector<std::uint8_t> b, int index, std::uint8_t value) {
  b[static_cast<std::size_t>(index)] = value;
  return b;
}

TEST(NetherNetStun, BindingRequestChecksInOrder) {
  const std::string mi(20, 'm');
  const std::string fp(4, 'f');
  auto signed_ = test::signedBindingRequest("a:b", "pw", true);
  auto truncatedValue = stunMessage(0x0001, {{kAttrUsername, "a:b"}});
  truncatedValue.insert(truncatedValue.end(), {0x00, 0x08, 0x00, 0x14, 1, 2, 3, 4});
  truncatedValue[3] = static_cast<std::uint8_t>(truncatedValue.size() - 20);
  auto oddLength = stunMessage(0x0001, {});
  oddLength.push_back(0);
  oddLength[3] = 1;
  auto badFingerprintValue = signed_;
  badFingerprintValue.back() ^= 1;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::string error;
  };
  std::vector<Case> cases = {
      {"short", std::vector<std::uint8_t>(19, 0), "invalid STUN header"},
      {"first byte above 63", withHeader(signed_, 0, 0x40), "invalid STUN header"},
      {"no magic cookie", withHeader(signed_, 4, 0x22), "invalid STUN header"},
      {"length mismatch", withHeader(signed_, 3, static_cast<std::uint8_t>(signed_[3] + 4)), "invalid STUN header"},
      {"length not a multiple of 4", oddLength, "invalid STUN header"},
      // (A truncated attribute header cannot pass the header check: attributes are padded
      // to 4 bytes and the total must be a multiple of 4.)
      {"truncated attribute value", truncatedValue, "truncated STUN value"},
      {"empty USERNAME", stunMessage(1, {{kAttrUsername, ""}, {kAttrMessageIntegrity, mi}}), "invalid USERNAME"},
      {"second USERNAME", stunMessage(1, {{kAttrUsername, "a"}, {kAttrUsername, "b"}, {kAttrMessageIntegrity, mi}}),
       "invalid USERNAME"},
      {"MESSAGE-INTEGRITY before any USERNAME",
       stunMessage(1, {{0x0024, "prio"}, {kAttrMessageIntegrity, mi}, {kAttrUsername, "a"}}),
       "invalid MESSAGE-INTEGRITY"},
      {"MESSAGE-INTEGRITY then USERNAME after a USERNAME",
       stunMessage(1, {{kAttrUsername, "a"}, {kAttrMessageIntegrity, mi}, {kAttrUsername, "b"}}), "invalid USERNAME"},
      {"short MESSAGE-INTEGRITY", stunMessage(1, {{kAttrUsername, "a"}, {kAttrMessageIntegrity, std::string(16, 'm')}}),
       "invalid MESSAGE-INTEGRITY"},
      {"second MESSAGE-INTEGRITY",
       stunMessage(1, {{kAttrUsername, "a"}, {kAttrMessageIntegrity, mi}, {kAttrMessageIntegrity, mi}}),
       "invalid MESSAGE-INTEGRITY"},
      {"FINGERPRINT without MESSAGE-INTEGRITY", stunMessage(1, {{kAttrUsername, "a"}, {kAttrFingerprint, fp}}),
       "invalid FINGERPRINT"},
      {"FINGERPRINT not last",
       stunMessage(1, {{kAttrUsername, "a"}, {kAttrMessageIntegrity, mi}, {kAttrFingerprint, fp}, {0x8022, "x"}}),
       "invalid FINGERPRINT"},
      {"long FINGERPRINT",
       stunMessage(1, {{kAttrUsername, "a"}, {kAttrMessageIntegrity, mi}, {kAttrFingerprint, "12345678"}}),
       "invalid FINGERPRINT"},
      {"attribute after MESSAGE-INTEGRITY",
       stunMessage(1, {{kAttrUsername, "a"}, {kAttrMessageIntegrity, mi}, {0x8022, "soft"}}),
       "unsigned STUN attribute"},
      {"no USERNAME", stunMessage(1, {{0x8022, "soft"}}), "missing STUN authentication"},
      {"no MESSAGE-INTEGRITY", stunMessage(1, {{kAttrUsername, "a:b"}}), "missing STUN authentication"},
      {"empty message", stunMessage(1, {}), "missing STUN authentication"},
      // Authentication present but the wrong kind of message.
      {"Binding indication", test::signedBindingRequest("a:b", "pw", true, 0x0011), "expected Binding Request"},
      {"Binding success response", test::signedBindingRequest("a:b", "pw", false, 0x0101), "expected Binding Request"},
      {"fingerprint mismatch", badFingerprintValue, "fingerprint check failed"},
  };
  for (const auto& c : cases) {
    auto r = bindingRequest(c.datagram);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(NetherNetStun, LooksLikeStun) {
  EXPECT_TRUE(looksLikeSTUN(kRfc5769Request));
  EXPECT_TRUE(looksLikeSTUN(std::vector<std::uint8_t>{0x01, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_FALSE(looksLikeSTUN(std::vector<std::uint8_t>{0x01, 0x01, 0, 0, 0x21, 0x12, 0xa4}));
  EXPECT_FALSE(looksLikeSTUN(std::vector<std::uint8_t>{0x40, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_FALSE(looksLikeSTUN(std::vector<std::uint8_t>{0x00, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x43}));
}

}  // namespace
}  // namespace vdft::nethernet
