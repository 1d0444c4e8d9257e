#include "tunnel/frame.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vdft::tunnel {

Bytes encodeFrame(std::uint8_t type, std::uint32_t connId, const std::uint8_t* payload, std::size_t len) {
  Bytes out(kFrameHeaderSize + len);
  encodeHeader(out.data(), type, connId, len);
  if (len > 0) std::memcpy(out.data() + kFrameHeaderSize, payload, len);
  return out;
}

Error invalidFrameLength() { return Error("invalid frame length", std::string(kErrFrameLength)); }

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

FrameParser::Status FrameParser::next(Frame& out, Error& err) {
  std::size_t have = end_ - begin_;
  if (have < 4) return Status::needMore;
  const std::uint8_t* p = buf_.data() + begin_;
  std::uint32_t len = getU32(p);
  // Unsigned arithmetic: lengths below 5 wrap around and fail the same test.
  if (std::uint32_t(len - kMinFrameLength) > kMaxFramePayload) {
    err = invalidFrameLength();
    return Status::error;
  }
  if (have < std::size_t(len) + 4) return Status::needMore;
  out.type = p[4];
  out.connId = getU32(p + 5);
  out.payload.assign(p + kFrameHeaderSize, p + 4 + len);
  begin_ += std::size_t(len) + 4;
  if (begin_ == end_) begin_ = end_ = 0;
  return Status::frame;
}

std::string buildHello(const HelloFields& h) {
  Json j = Json::object();
  j["capabilities"] = Json::array({std::string(kCapHalfClose), std::string(kCapWindow)});
  j["client_instance_id"] = h.clientInstanceId;
  j["control_token"] = h.controlToken;
  if (!h.extraPortId.empty()) j["extra_port_id"] = h.extraPortId;
  j["protocol"] = h.protocol;
  if (h.remotePort > 0) j["remote_port"] = h.remotePort;
  j["tunnel_id"] = h.tunnelId;
  return jsonCompact(j);
}

Result<ParsedHello> parseHello(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("hello is not a JSON object");
  ParsedHello h;
  readMember(*j, "client_instance_id", h.fields.clientInstanceId);
  readMember(*j, "control_token", h.fields.controlToken);
  readMember(*j, "extra_port_id", h.fields.extraPortId);
  readMember(*j, "protocol", h.fields.protocol);
  readMember(*j, "remote_port", h.fields.remotePort);
  readMember(*j, "tunnel_id", h.fields.tunnelId);
  readMember(*j, "capabilities", h.capabilities);
  return h;
}

Result<std::size_t> scanJsonObject(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\n' || d[i] == '\r' || d[i] == '\t')) ++i;
  if (i == d.size()) return std::size_t{0};
  if (d[i] != '{') return fail("hello does not start with a JSON object");
  int depth = 0;
  bool inString = false, escaped = false;
  for (; i < d.size(); ++i) {
    char c = d[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::size_t{0};
}

}  // namespace vdft::tunnel
