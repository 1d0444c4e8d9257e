// Frame layout of the control connection: message types, header encoding and an incremental
// parser. Free of the error layer so the fuzzer can build it with any compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vdft::tunnel {

enum MsgType : std::uint8_t {
  msgNewConn = 1,
  msgData = 2,
  msgClose = 3,
  msgPing = 4,
  msgUDPData = 5,
  msgCapability = 6,
  msgHalfClose = 7,
  msgWindowUpdate = 8,
};

inline constexpr std::uint32_t kFrameHeaderSize = 9;   // length + type + connection id
inline constexpr std::uint32_t kMinFrameLength = 5;    // type + connection id
inline constexpr std::uint32_t kMaxFrameLength = 16'777'216;
inline constexpr std::uint32_t kMaxFramePayload = kMaxFrameLength - kMinFrameLength;
inline constexpr std::uint16_t kDefaultControlPort = 9000;

inline constexpr std::string_view kCapHalfClose = "tcp_half_close_v1";
inline constexpr std::string_view kCapWindow = "tcp_window_v1";

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t connId = 0;
  Bytes payload;
};

inline void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

// Writes the 9-byte header of a frame with `payloadLen` payload bytes.
inline void encodeHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t connId, std::size_t payloadLen) {
  putU32(out, static_cast<std::uint32_t>(payloadLen + kMinFrameLength));
  out[4] = type;
  putU32(out + 5, connId);
}

// One whole frame in one buffer.
Bytes encodeFrame(std::uint8_t type, std::uint32_t connId, const std::uint8_t* payload, std::size_t len);
inline Bytes encodeFrame(std::uint8_t type, std::uint32_t connId, std::string_view payload = {}) {
  return encodeFrame(type, connId, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

// Incremental parser: bytes go in with append() (or writable()/commit()), whole frames come out
// of next(). A bad length is reported as soon as the four length bytes are known, without
// waiting for the rest.
class FrameParser {
 public:
  enum class Status { frame, needMore, error };

  // Space for at least `n` more bytes; fill it and call commit().
  std::uint8_t* writable(std::size_t n);
  void commit(std::size_t n) { end_ += n; }
  void append(const std::uint8_t* data, std::size_t n);

  // Extracts the next frame into `out`. `error` means a length outside 5..16777216 ("invalid
  // frame length"); the parser must not be used further.
  Status next(Frame& out);

  // True when next() would return without more bytes (a whole frame, or a bad length).
  bool ready() const;
  // When nothing is buffered, gives back all but `keep` bytes of a larger buffer.
  void shrink(std::size_t keep);
  std::size_t capacity() const { return buf_.capacity(); }
  // Bytes buffered but not yet returned as frames.
  std::size_t buffered() const { return end_ - begin_; }
  // How many more bytes the frame being assembled still needs (0 when unknown).
  std::size_t missing() const;

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vdft::tunnel
