// SDP offers from players and answers from the Bedrock server. The input is expanded
// (fuzz_input.hpp), so bodies reach and pass the body limit and rewrites that outgrow it.
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "nethernet/sdp.hpp"

using namespace vdft::nethernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = vdft::fuzz::expand(data, size, kMaxBody + 64);
  auto sdp = parseSDP(body);
  if (sdp && body.size() > kMaxBody) __builtin_trap();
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
