// Datagrams arriving at the relay socket from the public side. The input is expanded
// (fuzz_input.hpp) up to the largest datagram, so attribute lengths can be declared and met.
#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "nethernet/stun.hpp"

using namespace vdft::nethernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string datagram = vdft::fuzz::expand(data, size, 65535);
  std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  (void)looksLikeSTUN(d);
  auto req = bindingRequest(d);
  if (!req) return 0;
  if (!looksLikeSTUN(d) || req->username.empty() || req->message.type != kStunBindingRequest) __builtin_trap();
  if (req->message.get(kAttrMessageIntegrity) == nullptr) __builtin_trap();
  (void)checkMessageIntegrity(req->message, "serverpassword0123456789");
  return 0;
}
