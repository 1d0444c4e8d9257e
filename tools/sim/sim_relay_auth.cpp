/*
 * Asks the shared state afresh on each call, caching no answer; the captured shared_ptr keeps that
 * state alive with the callback.
 */
#include "sim/sim_relay_auth.hpp"

namespace vdft::sim {

RelayValidator relayValidator(std::shared_ptr<SimState> state) {
  return [state](const std::string& tunnelId, const std::string& controlToken) -> std::optional<RelayTunnel> {
    auto auth = state->authorizeControl(tunnelId, controlToken);
    if (!auth) return std::nullopt;
    return RelayTunnel{auth->tunnelId, auth->tunnel.Protocol};
  };
}

}  // namespace vdft::sim
