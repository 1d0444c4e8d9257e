// Responses of the Bedrock server (or whatever answers on its port), decoded as the proxy does.
#include <cstdint>
#include <string_view>

#include "nethernet/bds_client.hpp"
#include "nethernet/decode.hpp"

using namespace vdft::nethernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StringSource src(std::string_view(reinterpret_cast<const char*>(data), size));
  BufReader in(src);
  auto res = readBdsResponse(in, "POST", kMaxBody);
  if (!res) return 0;
  if (res->body.size() > kMaxBody + 1) __builtin_trap();
  auto decoded = decodeBody(headerGet(res->headers, "Content-Encoding"), res->body, res->bodyFailed);
  if (decoded && decoded->size() > kMaxBody) __builtin_trap();
  return 0;
}
