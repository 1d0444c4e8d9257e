// The pieces of `vdft private` that the dashboard and tests reach.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "config/credentials.hpp"

namespace vdft::cli {

struct PrivateTiming {
  std::chrono::milliseconds firstStatus{1500};
  std::chrono::milliseconds readyStatus{1000};
  std::chrono::milliseconds readyPause{250};
  int readyAttempts = 20;
  std::chrono::milliseconds request{30000};
};

struct PrivateFlags {
  std::string workspace, peer, name, controller;
  bool company = false, allowDevelopment = false, purge = false;
};
// The "private <sub>" flag set: parsing stops at the first argument that is not a flag.
Result<PrivateFlags> parsePrivateFlags(const std::string& sub, const Args& args);

bool pendingPrivateApproval(const Error& err);
Result<config::Credentials> privateCredentials();
Status runPrivateLifecycle(const std::string& op, std::string controller, bool allowDevelopment, bool purge,
                           bool announce);
Status ensurePrivateService(bool allowDevelopment, const PrivateTiming& timing = {});
Status refreshInstalledPrivateService();
// Why this build offers no Private Networks (as `vdft private` would say), or nothing.
std::optional<std::string> privateUnavailable();
Status runPrivateWith(const Args& args, const PrivateTiming& timing);

}  // namespace vdft::cli
