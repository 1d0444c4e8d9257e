// Where the private-network service lives on this platform and how it is controlled. On
// Windows it is the service "VeldriftPrivate" under the Service Control Manager with the
// named pipe "\\.\pipe\VeldriftPrivateV1"; on Linux the systemd system unit
// "veldrift-private.service" with a Unix socket. In DevMode, VDFT_PRIVATE_DIR, VDFT_PRIVATE_ENDPOINT and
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

#ifndef _WIN32
// The unit file systemd runs the installed service from.
std::string systemdUnitText(const std::string& dir);
// The systemd system unit as the service manager; `unitDir` is where the unit file goes.
std::unique_ptr<ServiceManager> systemdServiceManager(const std::string& dir, const std::string& endpoint,
                                                      ServiceTiming timing = {},
                                                      const std::string& unitDir = "/etc/systemd/system");
// The unit's state as `systemctl show` reports it (ActiveState, SubState, Result,
// ExecMainCode, ExecMainStatus), in the terms of the waiting loops.
ServiceStatus systemdStatus(const std::string& active, const std::string& sub, const std::string& result,
                            const std::string& execCode, const std::string& execStatus);
#endif

// The value of a DevMode-only redirection variable; empty outside DevMode.
std::string privateDevOverride(const char* var);
// Leaves the installation directory to the system account and administrators only.
Status restrictInstallDir(const std::string& dir);

std::unique_ptr<ServiceManager> platformServiceManager(const std::string& dir, const std::string& endpoint,
                                                       ServiceTiming timing = {});
// The production environment for the installation operations.
InstallEnv platformInstallEnv(ServiceManager& manager);

}  // namespace vdft::privnet
