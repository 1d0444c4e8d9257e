// The private-network service as a Windows service: its registration, its recovery actions,
// and the start and stop sequences over the Service Control Manager. The manager's calls sit
// behind `ServiceControlManager`, so the sequences (and their error numbers) run in tests on
// any platform; the Win32 implementation is `connectServiceControlManager`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "private/install.hpp"
#include "private/service_control.hpp"
#include "private/tool.hpp"

namespace vdft::privnet {

inline constexpr const char* kWindowsServiceName = "VeldriftPrivate";
inline constexpr const char* kWindowsServiceDisplayName = "Veldrift Private Networks";
inline constexpr const char* kWindowsPipePath = R"(\\.\pipe\VeldriftPrivateV1)";

// Windows error numbers the sequences act on, as carried in Error::code().
inline constexpr const char* kErrServiceDoesNotExist = "1060";
inline constexpr const char* kErrServiceAlreadyRunning = "1056";

// The registration: an own-process service started automatically with normal error control
// under LocalSystem; dependencies, load-order group, password, description, delayed start
// and service SID type empty or off.
struct WindowsServiceConfig {
  std::string name;
  std::string displayName;
  std::string account;
  std::string commandLine;
};
WindowsServiceConfig windowsServiceConfig(const std::string& dir);

// Restart after 3 s, 10 s, then 30 s; the count resets after a day; also when the service
// stops itself with an error.
Status configureWindowsServiceRecovery(const ToolRunner& runner = runProcess);

// Only LocalSystem and Administrators keep access to the installation directory.
Status restrictWindowsDir(const std::string& dir, const ToolRunner& runner = runProcess);

// One connection to the Service Control Manager and, once opened, the service's handle.
// Failures carry the Windows error number as their code.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // Opens the service: false when it is not registered (1060).
  virtual Result<bool> openService() = 0;
  virtual Status createService(const WindowsServiceConfig& config) = 0;
  virtual Status changeService(const WindowsServiceConfig& config) = 0;
  virtual Status startService() = 0;
  virtual Result<ServiceStatus> queryService() = 0;
  virtual Status controlStop() = 0;
};
using ScmConnector = std::function<Result<std::unique_ptr<ServiceControlManager>>()>;

#ifdef _WIN32
Result<std::unique_ptr<ServiceControlManager>> connectServiceControlManager();
#endif

class WindowsServiceManager : public ServiceManager {
 public:
  WindowsServiceManager(std::string dir, ScmConnector connect, ReadinessProbe probe, ToolRunner runner = runProcess,
                        ServiceTiming timing = {})
      : dir_(std::move(dir)),
        connect_(std::move(connect)),
        probe_(std::move(probe)),
        runner_(std::move(runner)),
        timing_(timing) {}

  Status start() override;
  Status stop() override;
  // "sc.exe delete VeldriftPrivate".
  Status remove() override;

 private:
  std::string dir_;
  ScmConnector connect_;
  ReadinessProbe probe_;
  ToolRunner runner_;
  ServiceTiming timing_;
};

}  // namespace vdft::privnet
