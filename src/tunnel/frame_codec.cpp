#include "tunnel/frame_codec.hpp"

namespace vdft::tunnel {

Bytes encodeFrame(std::uint8_t type, std::uint32_t connId, const std::uint8_t* payload, std::size_t len) {
  Bytes out(kFrameHeaderSize + len);
  encodeHeader(out.data(), type, connId, len);
  if (len > 0) std::memcpy(out.data() + kFrameHeaderSize, payload, len);
  return out;
}

std::uint8_t* FrameParser::writable(std::size_t n) {
  if (begin_ > 0 && (begin_ == end_ || begin_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

void FrameParser::append(const std::uint8_t* data, std::size_t n) {
  std::memcpy(writable(n), data, n);
  commit(n);
}

std::size_t FrameParser::missing() const {
  std::size_t have = end_ - begin_;
  if (have < 4) return 4 - have;
  std::uint32_t len = getU32(buf_.data() + begin_);
  std::size_t total = std::size_t(len) + 4;
  return total > have ? total - have : 0;
}

void FrameParser::shrink(std::size_t keep) {
  if (begin_ != end_ || buf_.capacity() <= 2 * keep) return;
  begin_ = end_ = 0;
  buf_.resize(keep);
  buf_.shrink_to_fit();
}

bool FrameParser::ready() const {
  if (end_ - begin_ < 4) return false;
  // A bad length is as ready as a whole frame: next() reports it at once.
  std::uint32_t len = getU32(buf_.data() + begin_);
  return std::uint32_t(len - kMinFrameLength) > kMaxFramePayload || missing() == 0;
}

FrameParser::Status FrameParser::next(Frame& out) {
  std::size_t have = end_ - begin_;
  if (have < 4) return Status::needMore;
  const std::uint8_t* p = buf_.data() + begin_;
  std::uint32_t len = getU32(p);
  // Unsigned arithmetic: lengths below 5 wrap around and fail the same test.
  if (std::uint32_t(len - kMinFrameLength) > kMaxFramePayload) return Status::error;
  if (have < std::size_t(len) + 4) return Status::needMore;
  out.type = p[4];
  out.connId = getU32(p + 5);
  out.payload.assign(p + kFrameHeaderSize, p + 4 + len);
  begin_ += std::size_t(len) + 4;
  if (begin_ == end_) begin_ = end_ = 0;
  return Status::frame;
}

}  // namespace vdft::tunnel
