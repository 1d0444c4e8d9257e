/*
 * Supplies the Windows side of the platform interface: default directory, pipe endpoint, service
 * manager and directory restriction, the first two open to DevMode overrides.
 */
#ifdef _WIN32
#include <cstdlib>

#include "private/platform.hpp"
#include "private/windows_service.hpp"

namespace vdft::privnet {

std::string DefaultDir() {
  if (auto d = privateDevOverride("VDFT_PRIVATE_DIR"); !d.empty()) return d;
  const char* programData = std::getenv("ProgramData");
  // An empty variable counts as unset; otherwise the result would be "\Veldrift\Private", which
  // depends on the current drive.
  std::string base = (programData != nullptr && *programData != '\0') ? programData : "C:\\ProgramData";
  return base + "\\Veldrift\\Private";
}

std::string serviceEndpoint() {
  if (auto e = privateDevOverride("VDFT_PRIVATE_ENDPOINT"); !e.empty()) return e;
  return kWindowsPipePath;
}

std::unique_ptr<ServiceManager> platformServiceManager(const std::string& dir, const std::string& endpoint,
                                                       ServiceTiming timing) {
  // The service manager connection is passed as a function, not as an open handle.
  return std::make_unique<WindowsServiceManager>(dir, connectServiceControlManager, serviceStatusProbe(endpoint),
                                                 runProcess, timing);
}

Status restrictInstallDir(const std::string& dir) { return restrictWindowsDir(dir); }

}  // namespace vdft::privnet
#endif
