/*
 * Builds the production InstallEnv from the platform's functions and lets environment variables
 * redirect it in DevMode only.
 */
#include <cstdlib>

#include "config/endpoints.hpp"
#include "private/platform.hpp"

namespace vdft::privnet {

std::string privateDevOverride(const char* var) {
  if (!config::DevMode()) return "";
  const char* v = std::getenv(var);
  return v != nullptr ? std::string(v) : "";
}

InstallEnv platformInstallEnv(ServiceManager& manager) {
  InstallEnv env;
  env.dir = DefaultDir();
  env.endpoint = serviceEndpoint();
  // Only the address is kept, so the manager must outlive the environment.
  env.service = &manager;
  env.restrictDir = restrictInstallDir;
  env.verifyDriver = [](const std::string& path) { return verifyWintun(path); };
  env.verify = [](const std::string& dir, bool allowDev) { return verifiedBundle(dir, allowDev); };
  // The lambda lets Execute use its default runner, which a function pointer could not.
  env.executor = [](const std::string& p, const std::vector<std::string>& a, const std::string& in) {
    return Execute(p, a, in);
  };
  return env;
}

}  // namespace vdft::privnet
