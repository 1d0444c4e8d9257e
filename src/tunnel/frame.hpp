// The control connection's wire format: the frame codec plus the hello and the framing errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tunnel/frame_codec.hpp"

namespace vdft::tunnel {

// Error codes carried by the framing errors so callers can tell them apart.
inline constexpr std::string_view kErrEOF = "eof";                  // clean end between frames
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected_eof";  // end inside a frame
inline constexpr std::string_view kErrFrameLength = "frame_length";

// "invalid frame length"
Error invalidFrameLength();

// The hello's fields (a subset of the worker's configuration).
struct HelloFields {
  std::string clientInstanceId;
  std::string controlToken;
  std::string extraPortId;
  std::string protocol;
  int remotePort = 0;
  std::string tunnelId;
};

// Compact JSON, keys in ascending order, optional members only when set.
std::string buildHello(const HelloFields& h);

// The hello as the relay sees it. `capabilities` lists what the client offered.
struct ParsedHello {
  HelloFields fields;
  std::vector<std::string> capabilities;
};
Result<ParsedHello> parseHello(std::string_view json);

// Finds the end of one JSON object at the start of `data` (the hello has no length prefix).
// Returns the object's length, 0 when more bytes are needed, or an error for text that
// cannot start an object.
Result<std::size_t> scanJsonObject(std::string_view data);

}  // namespace vdft::tunnel
