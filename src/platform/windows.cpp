#ifdef _WIN32
#include "platform/windows.hpp"

#include "base/error_text.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <vector>

namespace vdft::platform {

Error windowsError(std::string_view what, unsigned long code) {
  return Error(std::string(what) + ": " + win32ErrorText(code), std::to_string(code));
}

Error lastWindowsError(std::string_view what) { return windowsError(what, GetLastError()); }

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(lastWindowsError("locate executable"));
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The token's user SID, copied out of TOKEN_USER.
Result<std::vector<unsigned char>> tokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return fail(lastWindowsError("query process token"));
  }
  return buf;
}

}  // namespace

Result<std::string> processUserName() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(lastWindowsError("open process token"));
  UniqueHandle token(raw);
  auto user = tokenUser(raw);
  if (!user) return fail(user.error());
  PSID sid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    return fail(lastWindowsError("look up the process's account"));
  }
  std::string n = narrow(std::wstring_view(name, nameLen));
  if (domainLen == 0) return n;
  return narrow(std::wstring_view(domain, domainLen)) + "\\" + n;
}

Result<std::string> programDataDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return fail(windowsError("locate the ProgramData folder", static_cast<unsigned long>(hr)));
  }
  std::string out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

Status restrictToAdministrators(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Owner Administrators; protected DACL: SYSTEM and Administrators, full control, inherited
  // by files and directories below.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return fail(lastWindowsError("build the installation directory's access list"));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  std::wstring wide = widen(dir);
  DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                         PROTECTED_DACL_SECURITY_INFORMATION,
                                     owner, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return fail(windowsError("restrict " + dir + " to SYSTEM and Administrators", rc));
  return {};
}

Result<bool> processIsLocalSystem(unsigned long pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail(lastWindowsError("open the process " + std::to_string(pid)));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return fail(lastWindowsError("open process token"));
  UniqueHandle token(raw);
  auto user = tokenUser(raw);
  if (!user) return fail(user.error());
  PSID sid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
}

}  // namespace vdft::platform

#endif
