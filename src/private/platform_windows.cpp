#ifdef _WIN32
#include <cstdlib>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "platform/windows.hpp"
#include "private/platform.hpp"
#include "private/windows_service.hpp"

namespace vdft::privnet {

std::string DefaultDir() {
  if (auto d = privateDevOverride("VDFT_PRIVATE_DIR"); !d.empty()) return d;
  // The known folder, not the ProgramData variable, which the calling user controls.
  auto programData = platform::programDataDir();
  std::string base = programData ? *programData : "C:\\ProgramData";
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

// Owner and every entry replaced (not only granted), and the parent "Veldrift" directory too,
// so that a user who created either beforehand can neither keep control of the service's files
// nor move the directory away and put another in its place.
Status restrictInstallDir(const std::string& dir) {
  std::string parent = dirName(dir);
  if (!parent.empty() && parent != dir && toLower(baseName(parent)) == "veldrift") {
    if (auto s = platform::restrictToAdministrators(parent); !s) return s;
  }
  return platform::restrictToAdministrators(dir);
}

}  // namespace vdft::privnet
#endif
