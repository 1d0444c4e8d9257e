// Size limits shared by the signaling proxy and the SDP handling.
#pragma once

#include <cstddef>

namespace vdft::nethernet {

// Every body at every stage: request, rewritten offer, raw and decoded response, answer.
inline constexpr std::size_t kMaxBody = 262144;
// The request header block.
inline constexpr std::size_t kMaxHeaderBlock = 32768;

}  // namespace vdft::nethernet
