// The connection to the private-network service's endpoint: a named pipe on Windows, a Unix
// socket elsewhere. One request goes out, one reply comes back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::privnet {

// Connects, writes `request`, and reads the reply up to its first newline or the end of the
// connection, all before `deadline`. A reply longer than `limit` bytes is refused. The
// connection is closed on every path.
Result<std::string> exchangeWithService(std::chrono::steady_clock::time_point deadline, const std::string& endpoint,
                                        std::string_view request, std::size_t limit);

}  // namespace vdft::privnet
