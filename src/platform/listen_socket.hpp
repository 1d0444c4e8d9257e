// A listening socket on a port the user chose (not one the system picks): it must bind again
// at once when the daemon restarts, while connections of the previous run still linger in
// TIME_WAIT, and no other process may bind the same address beside it. POSIX gets the first
// from SO_REUSEADDR, which never lets two sockets listen on one address; on Windows that
// option would let any process take the port over, so SO_EXCLUSIVEADDRUSE is set instead
// (which lingering TIME_WAIT connections do not block). Either way the socket is kept out of
// the processes the daemon starts, so none of them holds the port after the daemon ends.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace vdft::platform {

// `handle`: the socket, opened and not yet bound.
Status prepareFixedPortListener(std::intptr_t handle);

}  // namespace vdft::platform
