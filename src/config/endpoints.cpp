#include "config/endpoints.hpp"

#include <atomic>
#include <cstdlib>

#include "base/strings.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::config {

namespace {

std::atomic<bool> gDevMode{false};

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : trim(v);
}

}  // namespace

void SetDevMode(bool on) { gDevMode.store(on, std::memory_order_relaxed); }
bool DevMode() { return gDevMode.load(std::memory_order_relaxed); }

bool ComputeDevMode(std::string_view version, const char* vdftDevEnv) {
  return version == "dev" || (vdftDevEnv != nullptr && std::string_view(vdftDevEnv) == "1");
}

std::string APIBase() {
  if (DevMode()) {
    if (std::string base = envTrimmed("VDFT_API_BASE"); !base.empty()) return base;
  }
  return std::string(build::kApiPrimary);
}

std::string APISecondary() {
  if (DevMode()) {
    // An overridden primary has no fail-over unless one is given explicitly.
    if (!envTrimmed("VDFT_API_BASE").empty()) return envTrimmed("VDFT_API_BASE_SECONDARY");
    if (std::string sec = envTrimmed("VDFT_API_BASE_SECONDARY"); !sec.empty()) return sec;
  }
  return std::string(build::kApiSecondary);
}

bool IsContainer() {
  std::string v = toLower(envTrimmed("VDFT_CONTAINER"));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace vdft::config
