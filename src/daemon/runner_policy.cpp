#include "daemon/runner_policy.hpp"

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"

namespace vdft::daemon {

namespace {
constexpr int kFreeAttempts = 3;
constexpr int kProAttempts = 15;
constexpr std::chrono::seconds kProDelayCap{60};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

ReconnectPolicy reconnectPolicyFor(const std::vector<std::string>& planNames) {
  std::string name;
  for (const auto& n : planNames) {
    name = upper(trim(n));
    if (!name.empty()) break;
  }
  if (name.empty()) name = "FREE";
  for (const char* paid : {"PRO", "TEAM", "ENTERPRISE"}) {
    if (name.find(paid) != std::string::npos) return {"PRO", kProAttempts};
  }
  return {"FREE", kFreeAttempts};
}

std::chrono::seconds reconnectDelay(const ReconnectPolicy& policy, int attempt) {
  if (policy.planName == "PRO") {
    return std::min(std::chrono::seconds(static_cast<long long>(attempt) * attempt), kProDelayCap);
  }
  return std::chrono::seconds(3LL * attempt);
}

}  // namespace vdft::daemon
