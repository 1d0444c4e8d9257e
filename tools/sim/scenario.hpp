// A small scenario for the standalone simulator: plans, accounts (with workspaces and
// tunnels), relay node addresses and service settings, read from JSON and applied through
// the admin interface so both accept the same fields.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "sim/sim_state.hpp"

namespace vdft::sim {

struct ScenarioAccount {
  std::string userId, email, username;
  bool demo = false;
  std::vector<std::string> tunnelIds;
};

struct Scenario {
  std::vector<std::string> relays;  // loopback addresses; each node listens on port 9000
  std::vector<ScenarioAccount> accounts;
  std::string demoUserId;  // device codes are approved for this account at once
};

// The scenario used when no file is given: a FREE plan, one demo account with two TCP
// tunnels and one UDP tunnel, one relay node.
const char* defaultScenarioText();

// Applies the scenario text to `state`. `relayOverride` (when not empty) replaces the
// scenario's relay addresses; tunnels without a control host go to the first relay.
Result<Scenario> loadScenario(SimState& state, const std::string& text,
                              const std::vector<std::string>& relayOverride = {});

}  // namespace vdft::sim
