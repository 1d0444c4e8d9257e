// Connects a simulated relay node to the simulated service: the node accepts a control
// connection's hello only when the service says the tunnel's control token is valid now.
#pragma once

#include <memory>

#include "sim/relay_node.hpp"
#include "sim/sim_state.hpp"

namespace vdft::sim {

RelayValidator relayValidator(std::shared_ptr<SimState> state);

}  // namespace vdft::sim
