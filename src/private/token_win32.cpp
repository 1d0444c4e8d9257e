#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/windows.hpp"
#include "private/elevation.hpp"

namespace vdft::privnet {

namespace {

Result<HANDLE> processToken() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(platform::lastWindowsError("open process token"));
  }
  return token;
}

}  // namespace

Result<bool> processTokenElevated() {
  auto token = processToken();
  if (!token) return fail(token.error());
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(*token, TokenElevation, &elevation, sizeof elevation, &size);
  Error err = ok ? Error() : platform::lastWindowsError("read token elevation");
  CloseHandle(*token);
  if (!ok) return fail(err);
  return elevation.TokenIsElevated != 0;
}

Result<std::string> controllerIdentity() {
  auto token = processToken();
  if (!token) return fail(token.error());
  DWORD size = 0;
  GetTokenInformation(*token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size > 0 ? size : 1);
  if (!GetTokenInformation(*token, TokenUser, buf.data(), size, &size)) {
    Error err = platform::lastWindowsError("read token user");
    CloseHandle(*token);
    return fail(err);
  }
  CloseHandle(*token);
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    return fail(platform::lastWindowsError("read token user"));
  }
  std::string out = platform::narrow(sid);
  LocalFree(sid);
  return out;
}

}  // namespace vdft::privnet
#endif
