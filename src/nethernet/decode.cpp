#include "nethernet/decode.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include "base/strings.hpp"
#include "nethernet/limits.hpp"

namespace vdft::nethernet {

namespace {

Error invalidDecoded() { return Error("invalid decoded response"); }

// windowBits: 16 + MAX_WBITS for gzip, MAX_WBITS for zlib, -MAX_WBITS for raw DEFLATE.
Result<std::string> inflateBody(std::string_view in, int windowBits, bool gzip) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return fail(invalidDecoded());
  std::string out;
  std::size_t consumed = 0;
  bool ended = false;
  char chunk[16384];
  int rc = Z_OK;
  while (true) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(in.size() - consumed);
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    std::size_t before = zs.avail_in;
    rc = inflate(&zs, Z_NO_FLUSH);
    consumed += before - zs.avail_in;
    out.append(chunk, sizeof(chunk) - zs.avail_out);
    if (out.size() > kMaxBody) break;
    if (rc == Z_STREAM_END) {
      // gzip allows several members in a row; anything else must end with the stream.
      if (gzip && consumed < in.size()) {
        inflateReset(&zs);
        continue;
      }
      ended = consumed == in.size() || !gzip;
      break;
    }
    if (rc != Z_OK) break;
    if (zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended inside the stream
  }
  inflateEnd(&zs);
  if (gzip && rc == Z_DATA_ERROR && consumed == 0) return fail("unsupported BDS content encoding");
  if (!ended || out.size() > kMaxBody) return fail(invalidDecoded());
  return out;
}

Result<std::string> brotliBody(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return fail(invalidDecoded());
  std::string out;
  std::size_t availIn = in.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t chunk[16384];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t availOut = sizeof(chunk);
    std::uint8_t* nextOut = chunk;
    r = BrotliDecoderDecompressStream(st, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<char*>(chunk), sizeof(chunk) - availOut);
    if (out.size() > kMaxBody) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out.size() > kMaxBody) return fail(invalidDecoded());
  return out;
}

bool zlibHeader(std::string_view in) {
  if (in.size() < 2) return false;
  auto cmf = static_cast<unsigned char>(in[0]);
  auto flg = static_cast<unsigned char>(in[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

Result<std::string> decodeBody(std::string_view encoding, std::string_view raw, bool readFailed) {
  if (readFailed || raw.size() > kMaxBody) return fail("invalid compressed response");
  std::string enc = toLower(trimView(encoding));
  if (enc.empty() || enc == "identity") return std::string(raw);
  if (enc == "br") return brotliBody(raw);
  if (enc == "gzip") {
    if (raw.size() < 10 || static_cast<unsigned char>(raw[0]) != 0x1f || static_cast<unsigned char>(raw[1]) != 0x8b) {
      return fail("unsupported BDS content encoding");
    }
    return inflateBody(raw, 16 + MAX_WBITS, true);
  }
  if (enc == "deflate") return inflateBody(raw, zlibHeader(raw) ? MAX_WBITS : -MAX_WBITS, false);
  return fail("unsupported BDS content encoding");
}

}  // namespace vdft::nethernet
