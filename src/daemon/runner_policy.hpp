// How hard a tunnel runner tries to get a lost connection back, by the user's plan.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vdft::daemon {

struct ReconnectPolicy {
  std::string planName;  // "FREE" or "PRO"
  int maxAttempts = 3;

  bool operator==(const ReconnectPolicy&) const = default;
};

// The policy of the first plan name that is not blank ("FREE" when none is): paid plans
// (any name containing PRO, TEAM or ENTERPRISE) get 15 attempts, everyone else 3.
ReconnectPolicy reconnectPolicyFor(const std::vector<std::string>& planNames);

// The wait before attempt n (from 1): PRO n² seconds capped at a minute, FREE 3n seconds.
std::chrono::seconds reconnectDelay(const ReconnectPolicy& policy, int attempt);

}  // namespace vdft::daemon
