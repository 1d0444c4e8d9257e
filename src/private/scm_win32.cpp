#ifdef _WIN32
#include <windows.h>

#include "platform/windows.hpp"
#include "private/windows_service.hpp"

namespace vdft::privnet {

namespace {

using platform::lastWindowsError;
using platform::widen;

class Win32ServiceControlManager : public ServiceControlManager {
 public:
  explicit Win32ServiceControlManager(SC_HANDLE scm) : scm_(scm) {}
  ~Win32ServiceControlManager() override {
    if (service_ != nullptr) CloseServiceHandle(service_);
    CloseServiceHandle(scm_);
  }

  Result<bool> openService() override {
    service_ = OpenServiceW(scm_, widen(kWindowsServiceName).c_str(), SERVICE_ALL_ACCESS);
    if (service_ != nullptr) return true;
    DWORD e = GetLastError();
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return fail(platform::windowsError("open private service", e));
  }

  Status createService(const WindowsServiceConfig& c) override {
    service_ = CreateServiceW(scm_, widen(c.name).c_str(), widen(c.displayName).c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              widen(c.commandLine).c_str(), nullptr, nullptr, nullptr, widen(c.account).c_str(),
                              nullptr);
    if (service_ == nullptr) return fail(lastWindowsError("create service"));
    return {};
  }

  Status changeService(const WindowsServiceConfig& c) override {
    // Empty strings (not null) clear the group, dependencies and password.
    static const wchar_t kNoDependencies[2] = {L'\0', L'\0'};
    if (!ChangeServiceConfigW(service_, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              widen(c.commandLine).c_str(), L"", nullptr, kNoDependencies, widen(c.account).c_str(),
                              L"", widen(c.displayName).c_str())) {
      return fail(lastWindowsError("change service"));
    }
    // What the basic configuration does not cover goes back to its default too.
    wchar_t empty[1] = {L'\0'};
    SERVICE_DESCRIPTIONW description{empty};
    if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_DESCRIPTION, &description)) {
      return fail(lastWindowsError("change service description"));
    }
    // A system that does not know a setting (ERROR_INVALID_LEVEL) cannot have it set either.
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
        GetLastError() != ERROR_INVALID_LEVEL) {
      return fail(lastWindowsError("change service delayed start"));
    }
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_NONE};
    if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_SERVICE_SID_INFO, &sid) && GetLastError() != ERROR_INVALID_LEVEL) {
      return fail(lastWindowsError("change service SID type"));
    }
    return {};
  }

  Status startService() override {
    if (!StartServiceW(service_, 0, nullptr)) return fail(lastWindowsError("start private service"));
    return {};
  }

  Result<ServiceStatus> queryService() override {
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed)) {
      return fail(lastWindowsError("query private service"));
    }
    ServiceStatus st;
    st.state = static_cast<int>(sp.dwCurrentState);
    st.win32ExitCode = sp.dwWin32ExitCode;
    st.serviceExitCode = sp.dwServiceSpecificExitCode;
    return st;
  }

  Status controlStop() override {
    SERVICE_STATUS status{};
    if (!ControlService(service_, SERVICE_CONTROL_STOP, &status)) return fail(lastWindowsError("stop private service"));
    return {};
  }

 private:
  SC_HANDLE scm_;
  SC_HANDLE service_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<ServiceControlManager>> connectServiceControlManager() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return fail(lastWindowsError("connect to the service control manager"));
  return std::unique_ptr<ServiceControlManager>(std::make_unique<Win32ServiceControlManager>(scm));
}

}  // namespace vdft::privnet
#endif
