// Feeds arbitrary bytes, split into arbitrary chunks, to the control connection's frame
// parser and applies window updates and data frames to a credit window, checking the
// parser against the input bytes and the window against a plain model of its rules.
// After the chunk-size byte the input is expanded (fuzz_input.hpp), so that frames up to
// the largest length the parser accepts can be built from a few bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.hpp"
#include "tunnel/frame_codec.hpp"
#include "tunnel/window.hpp"

using namespace vdft::tunnel;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Small pieces for small inputs; a large expanded input goes in larger ones.
  std::size_t chunk = 1 + data[0] % 64;
  const std::string expanded = vdft::fuzz::expand(data + 1, size - 1, kMaxFrameLength + 4 + 64);
  if (expanded.size() > 65536) chunk *= 1024;
  data = reinterpret_cast<const std::uint8_t*>(expanded.data());
  size = expanded.size();

  FrameParser parser;
  Window window;
  std::int64_t modelBytes = Window::kMaxBytes, modelFrames = Window::kMaxFrames;
  std::size_t consumed = 0;  // input bytes accounted for by whole frames
  bool failed = false;
  for (std::size_t off = 0; off < size && !failed; off += chunk) {
    parser.append(data + off, std::min(chunk, size - off));
    Frame f;
    for (;;) {
      auto st = parser.next(f);
      if (st == FrameParser::Status::needMore) break;
      if (st == FrameParser::Status::error) {
        std::uint32_t len = getU32(data + consumed);
        check(len < kMinFrameLength || len > kMaxFrameLength);
        failed = true;
        break;
      }
      // The frame re-encodes to exactly the bytes it came from.
      Bytes again = encodeFrame(f.type, f.connId, f.payload.data(), f.payload.size());
      check(consumed + again.size() <= size);
      check(std::memcmp(again.data(), data + consumed, again.size()) == 0);
      consumed += again.size();

      if (f.type == msgWindowUpdate) {
        bool want = false;
        if (f.payload.size() == 8) {
          std::int64_t c = getU32(f.payload.data()), d = getU32(f.payload.data() + 4);
          want = c >= 1 && d >= 1 && d <= c && modelBytes + c <= Window::kMaxBytes && modelFrames + d <= Window::kMaxFrames;
          if (want) {
            modelBytes += c;
            modelFrames += d;
          }
        }
        check(window.add(f.payload) == want);
      } else if (f.type == msgData) {
        auto n = static_cast<std::int64_t>(f.payload.size());
        bool want = n >= 1 && n <= Window::kMaxChunk && modelBytes >= n && modelFrames > 0;
        if (want) {
          modelBytes -= n;
          modelFrames -= 1;
        }
        check(window.consume(n) == want);
      }
      check(window.bytes() == modelBytes && window.frames() == modelFrames);
      check(modelBytes >= 0 && modelBytes <= Window::kMaxBytes && modelFrames >= 0 && modelFrames <= Window::kMaxFrames);
    }
  }
  if (!failed) check(parser.buffered() == size - consumed);
  return 0;
}
