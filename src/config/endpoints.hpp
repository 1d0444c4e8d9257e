// Which service endpoints to talk to, the development flag that lets the environment
// override them, and container detection.
#pragma once

#include <string>
#include <string_view>

namespace vdft::config {

// Set once by the entry point before any command runs: the version is "dev" or VDFT_DEV
// is exactly "1". It only lets VDFT_API_BASE / VDFT_API_BASE_SECONDARY apply.
void SetDevMode(bool on);
bool DevMode();
// The DevMode rule for a version and the VDFT_DEV value (nullptr when unset).
bool ComputeDevMode(std::string_view version, const char* vdftDevEnv);

// The primary API base URL.
std::string APIBase();
// The fail-over API base URL; "" means no fail-over.
std::string APISecondary();

// VDFT_CONTAINER, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool IsContainer();

}  // namespace vdft::config
