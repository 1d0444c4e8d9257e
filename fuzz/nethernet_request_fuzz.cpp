// Signaling request heads and bodies as a player (or anyone on the internet) may send them,
// arriving in pieces and possibly followed by an endless tail; header blocks and declared
// body lengths can reach and pass their limits through the expanded input.
//
// Input: four read sizes (pieceSize), a tail byte (0: the stream ends with the input;
// otherwise 1 MiB of that byte follow), then the request, expanded (fuzz_input.hpp).
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "nethernet/http.hpp"
#include "scripted_source.hpp"

using namespace vdft::nethernet;
using namespace vdft::fuzz;

namespace {
constexpr std::size_t kTail = 1u << 20;
// The header block (passed by at most one line, of at most the buffer's size, before it is
// refused), one read-ahead buffer, and the body.
constexpr std::size_t kMaxHead = 3 * kMaxHeaderBlock;
constexpr std::size_t kMaxTaken = kMaxHead + kMaxBody + 1;

// 1 to 128 bytes, or 1 to 128 KiB: lines split anywhere, bodies still read quickly.
std::size_t pieceSize(std::uint8_t b) { return b < 128 ? std::size_t{b} + 1 : std::size_t{b - 127u} * 1024; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor cur(data, size);
  std::vector<std::size_t> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(pieceSize(cur.byte()));
  std::uint8_t tail = cur.byte();
  ScriptedSource src(expand(cur.data(), cur.size(), 1u << 20), pieces, tail != 0 ? kTail : 0,
                     static_cast<char>(tail));
  BufReader in(src, kMaxHeaderBlock);
  auto req = readRequest(in);
  if (src.served() > kMaxHead) __builtin_trap();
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
  if (src.served() > kMaxTaken) __builtin_trap();
  if (body && body->size() != static_cast<std::size_t>(req->contentLength)) __builtin_trap();
  (void)endToEndHeaders(req->headers);
  return 0;
}
