// Signaling request heads and bodies as a player (or anyone on the internet) may send them.
#include <cstdint>
#include <string_view>

#include "nethernet/http.hpp"

using namespace vdft::nethernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StringSource src(std::string_view(reinterpret_cast<const char*>(data), size));
  BufReader in(src, kMaxHeaderBlock);
  auto req = readRequest(in);
  if (!req) {
    const auto& e = req.error();
    auto code = httpFailureCode(e);
    if (!code && !e.is(kTlsProbe) && !e.is(kEndOfStream)) __builtin_trap();
    if (code && *code != 400 && *code != 413 && *code != 431) __builtin_trap();
    return 0;
  }
  // What the proxy relies on for every accepted request.
  if (req->target.empty() || req->target[0] != '/' || req->target.starts_with("//")) __builtin_trap();
  if (req->headers.contains("Transfer-Encoding") || req->headers.contains("Expect")) __builtin_trap();
  if (req->contentLength < 0 || req->contentLength > static_cast<std::int64_t>(kMaxBody)) __builtin_trap();
  if (!validTarget(req->target)) __builtin_trap();
  for (const auto& [name, values] : req->headers) {
    if (name != canonicalHeaderKey(name) || values.empty()) __builtin_trap();
  }
  auto body = readBody(in, *req, kMaxBody);
  if (body && body->size() != static_cast<std::size_t>(req->contentLength)) __builtin_trap();
  (void)endToEndHeaders(req->headers);
  return 0;
}
