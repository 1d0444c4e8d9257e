// Datagrams arriving at the relay socket from the public side.
#include <cstdint>
#include <span>

#include "nethernet/stun.hpp"

using namespace vdft::nethernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> d(data, size);
  (void)looksLikeSTUN(d);
  auto req = bindingRequest(d);
  if (!req) return 0;
  if (!looksLikeSTUN(d) || req->username.empty() || req->message.type != kStunBindingRequest) __builtin_trap();
  if (req->message.get(kAttrMessageIntegrity) == nullptr) __builtin_trap();
  (void)checkMessageIntegrity(req->message, "serverpassword0123456789");
  return 0;
}
