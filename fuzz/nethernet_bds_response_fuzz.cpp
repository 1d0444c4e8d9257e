// Responses of the Bedrock server (or whatever answers on its port), read as the proxy reads
// them: from a stream that arrives in pieces and may go on after the response (an endless
// tail), with declared sizes (chunk sizes, Content-Length) taken from the input. Whatever
// the sizes say, the reader keeps the body within its limit and takes a bounded number of
// bytes from the stream; the decoder keeps the decoded body within the limit.
//
// Input: four read sizes (pieceSize), a tail byte (0: the stream ends with the response;
// otherwise 8 MiB of that byte follow), a mode byte, then
//   mode even: the response, expanded (fuzz_input.hpp);
//   mode odd:  a framing byte and pairs (kind, value) of declared sizes (declaredSize), from
//              which the response is built: chunked with one chunk per pair, a
//              Content-Length of the first pair, or no framing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "nethernet/bds_client.hpp"
#include "nethernet/decode.hpp"
#include "scripted_source.hpp"

using namespace vdft::nethernet;
using namespace vdft::fuzz;

namespace {
// Well beyond what a reader within its limits ever takes (below).
constexpr std::size_t kTail = 8u << 20;
// The reader's line buffer: the longest line, and how far it may read ahead.
constexpr std::size_t kLine = 32768;
// Head lines (the header block's 32,768 bytes) and chunk/trailer lines (1 MiB), each passed
// by at most one line before they are refused, the CRLF after each chunk (no more bytes than
// the chunk lines), the body, and one read-ahead buffer.
constexpr std::size_t kMaxTaken = (kMaxHeaderBlock + kLine) + 2 * ((1u << 20) + kLine) + kMaxBody + 1 + kLine;

// 1 to 128 bytes, or 1 to 128 KiB: lines split anywhere, bodies still read quickly.
std::size_t pieceSize(std::uint8_t b) { return b < 128 ? std::size_t{b} + 1 : std::size_t{b - 127u} * 1024; }

// Small sizes, sizes at the top of the 64-bit range (where a sum wraps), sizes around the
// body limit, and sizes around 2^63.
std::uint64_t declaredSize(std::uint8_t kind, std::uint8_t v) {
  switch (kind % 4) {
    case 0: return v;
    case 1: return ~std::uint64_t{v};
    case 2: return kMaxBody - 128 + v;
    default: return (std::uint64_t{1} << 63) - 128 + v;
  }
}

std::string buildResponse(Cursor& in) {
  const std::uint8_t framing = in.byte() % 3;
  std::string out = "HTTP/1.1 200 OK\r\n";
  if (framing == 0) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 64 && in.size() >= 2; ++i) {
      std::uint8_t kind = in.byte();
      std::uint64_t size = declaredSize(kind, in.byte());
      out += toHex(size) + "\r\n";
      // A small chunk comes whole; a larger one has its first bytes here and the rest
      // (if anything) from the tail.
      out.append(static_cast<std::size_t>(std::min<std::uint64_t>(size, 512)), 'c');
      if (size <= 512) out += "\r\n";  // after a zero size: the end of the (empty) trailers
    }
    return out;
  }
  if (framing == 1) {
    std::uint8_t kind = in.byte();
    out += "Content-Length: " + std::to_string(declaredSize(kind, in.byte())) + "\r\n";
  }
  out += "\r\n";
  out.append(in.size(), 'b');
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor in(data, size);
  std::vector<std::size_t> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(pieceSize(in.byte()));
  std::uint8_t tail = in.byte();
  std::string text = in.byte() % 2 == 0 ? expand(in.data(), in.size(), 4u << 20) : buildResponse(in);
  ScriptedSource src(std::move(text), pieces, tail != 0 ? kTail : 0, static_cast<char>(tail));
  BufReader r(src);
  auto res = readBdsResponse(r, "POST", kMaxBody);
  if (src.served() > kMaxTaken) __builtin_trap();
  if (!res) return 0;
  if (res->body.size() > kMaxBody + 1) __builtin_trap();
  auto decoded = decodeBody(headerGet(res->headers, "Content-Encoding"), res->body, res->bodyFailed);
  if (decoded && decoded->size() > kMaxBody) __builtin_trap();
  if (decoded && res->bodyFailed) __builtin_trap();  // an incomplete body is never passed on
  return 0;
}
