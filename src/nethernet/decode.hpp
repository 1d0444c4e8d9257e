// Decoding of the Bedrock server's response bodies (the proxy asks for identity, but a
// server may compress anyway), with the body limits applied before and after decoding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::nethernet {

// `encoding` is the response's Content-Encoding value; `raw` the body as read, with
// `readFailed` when reading it did not complete.
Result<std::string> decodeBody(std::string_view encoding, std::string_view raw, bool readFailed);

}  // namespace vdft::nethernet
