// The simulator's admin interface ("/_admin/..."), used by the standalone program and the
// end-to-end tests to change the service's state and inject failures over HTTP.
#pragma once

#include "sim/sim_state.hpp"

namespace vdft::sim {

// Handles one admin request (path under "/_admin/"); JSON in, JSON out.
SimResponse handleAdmin(SimState& state, const SimRequest& req);

}  // namespace vdft::sim
