// SDP offers from players and answers from the Bedrock server.
#include <cstdint>
#include <string_view>

#include "nethernet/sdp.hpp"

using namespace vdft::nethernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sdp = parseSDP(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sdp) return 0;
  static const UdpAddr v4(asio::ip::make_address("203.0.113.7"), 40000);
  static const UdpAddr v6(asio::ip::make_address("2001:db8::7"), 5);
  (void)sdp->backendCandidate(asio::ip::make_address("127.0.0.1"), [](const asio::ip::address&) { return true; });
  (void)sdp->backendCandidate(v6.address(), {});
  for (const auto& addr : {v4, v6}) {
    std::string out = sdp->rewrite(addr);
    if (out.size() > kMaxBody) continue;
    // A rewritten description parses again, keeps the credentials and names only our address.
    auto again = parseSDP(out);
    if (!again || again->ufrag != sdp->ufrag || again->password != sdp->password) __builtin_trap();
    if (again->candidates.size() != 1 || again->candidates[0] != addr) __builtin_trap();
  }
  return 0;
}
