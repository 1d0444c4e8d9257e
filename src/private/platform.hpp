// Where the private-network service lives on this platform and how it is controlled. On
// Linux the service is the systemd system unit "veldrift-private.service" and its endpoint a
// Unix socket. In DevMode, VDFT_PRIVATE_DIR, VDFT_PRIVATE_ENDPOINT and
// VDFT_PRIVATE_SERVICE_MANAGER ("process": run the installed executable as a detached child
// instead of a systemd unit) redirect them, the way VDFT_API_BASE redirects the API.
#pragma once

#include <memory>
#include <string>

#include "private/install.hpp"
#include "private/service_control.hpp"

namespace vdft::privnet {

inline constexpr const char* kSystemdUnit = "veldrift-private.service";

std::string DefaultDir();
std::string serviceEndpoint();

// The unit file systemd runs the installed service from.
std::string systemdUnitText(const std::string& dir);

std::unique_ptr<ServiceManager> platformServiceManager(const std::string& dir, const std::string& endpoint,
                                                       ServiceTiming timing = {});
// The production environment for the installation operations.
InstallEnv platformInstallEnv(ServiceManager& manager);

}  // namespace vdft::privnet
