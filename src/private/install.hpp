// Installing, updating, repairing and removing the private-network service from a verified
// bundle. The service manager and the platform's tools come in through `InstallEnv`, so the
// replace-and-rollback sequence runs the same against a fake in tests.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "private/bundle.hpp"
#include "private/journal.hpp"

namespace vdft::privnet {

inline constexpr const char* kServiceConfigFile = "service.json";
inline constexpr const char* kWintunUpdateDll = "wintun-update.dll";

// The platform's control of the installed service.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers (or refreshes the registration of) the service, starts it and waits until it
  // answers.
  virtual Status start() = 0;
  // Stops it; a service that is not registered counts as stopped.
  virtual Status stop() = 0;
  // Removes the registration.
  virtual Status remove() = 0;
};

struct InstallEnv {
  std::string dir;       // the installation directory
  std::string endpoint;  // the service's endpoint, stored in its configuration
  ServiceManager* service = nullptr;
  // Restricts the directory to the system account and administrators.
  std::function<Status(const std::string& dir)> restrictDir;
  std::function<Status(const std::string& path)> verifyDriver;
  std::function<Result<VerifiedFiles>(const std::string& bundleDir, bool allowDevelopment)> verify;
  Executor executor;  // runs journal undo commands
};

struct ServiceConfig {
  std::string dir;
  std::string endpoint;
  std::string controller;
  std::string apiUrl;
  std::string secondaryApiUrl;  // left out when empty
};
std::string encodeServiceConfig(const ServiceConfig& c);
Result<ServiceConfig> decodeServiceConfig(std::string_view text);

Status Install(const InstallEnv& env, const std::string& bundleDir, const std::string& controller,
               const std::string& apiUrl, const std::string& secondaryApiUrl, bool allowDevelopment);
Status Update(const InstallEnv& env, const std::string& bundleDir, bool allowDevelopment);
Status Bootstrap(const InstallEnv& env, const std::string& bundleDir, const std::string& controller,
                 const std::string& apiUrl, const std::string& secondaryApiUrl, bool allowDevelopment);
Status Repair(const InstallEnv& env);
Status RecoverInstalledIdentity(const InstallEnv& env);
Status Uninstall(const InstallEnv& env, bool purge);

Status updateServiceFiles(const std::string& dir, const VerifiedFiles& files, const std::function<Status()>& stop,
                          const std::function<Status()>& start);
// Replaces a file through ".new" and ".old" siblings.
Status replaceFile(const std::string& path, std::string_view bytes);

}  // namespace vdft::privnet
