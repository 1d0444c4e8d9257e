#include "base/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include "base/win_text.hpp"
#else
#include <cstdlib>
#include <unistd.h>
#endif

#include "base/file_os.hpp"

namespace vdft {

namespace os {

#ifdef _WIN32

namespace {
int errnoFromWin32(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EACCES;  // access denied, sharing and lock violations, and the rest
  }
}
}  // namespace

// CreateFileW rather than _wopen: the C runtime opens without delete sharing, and Windows
// then refuses to replace the file by a rename for as long as it is open. Every file is opened
// sharing read, write and delete, so a reader never makes another process's save fail.
int openFile(const std::string& path, int flags, mode_t) {
  const int accessMode = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  const DWORD access = accessMode == O_WRONLY ? GENERIC_WRITE
                       : accessMode == O_RDWR ? GENERIC_READ | GENERIC_WRITE
                                              : GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) != 0) {
    disposition = (flags & O_EXCL) != 0 ? CREATE_NEW : (flags & O_TRUNC) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if ((flags & O_TRUNC) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited by started programs
  HANDLE h = ::CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errnoFromWin32(::GetLastError());
    return -1;
  }
  int crtFlags = _O_BINARY | _O_NOINHERIT | (access == GENERIC_READ ? _O_RDONLY : 0) | ((flags & O_APPEND) != 0 ? _O_APPEND : 0);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}
void setMode(int, mode_t) {}
bool syncFile(int fd) { return ::_commit(fd) == 0; }
bool isDirectory(const std::string& path, bool& exists) {
  struct _stat64 st {};
  exists = ::_wstat64(widen(path).c_str(), &st) == 0;
  return exists && (st.st_mode & _S_IFDIR) != 0;
}
namespace {
// A directory the owner alone may use (mode 0700): a protected access list of this user and
// SYSTEM, inherited by everything created inside, so its files are the user's only as well.
// Null when the token cannot be read; the directory then takes its parent's entries.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    LPWSTR sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
      ::LocalFree(sid);
    }
    ::CloseHandle(token);
  }
  ~OwnerOnly() { ::LocalFree(sd); }
};
bool createDirectory(const std::string& path, mode_t mode) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  OwnerOnly owner;
  if ((mode & 077) == 0) sa.lpSecurityDescriptor = owner.sd;
  if (::CreateDirectoryW(widen(path).c_str(), &sa)) return true;
  errno = ::GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : ::GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  return false;
}
}  // namespace
bool makeDirectory(const std::string& path, mode_t mode) { return createDirectory(path, mode); }
bool unlinkFile(const std::string& path) { return ::_wunlink(widen(path).c_str()) == 0; }
bool isSeparator(char c) { return c == '/' || c == '\\'; }
namespace {
// Six characters of [A-Za-z0-9] from the system's random source over the "XXXXXX" at `at`.
bool fillRandomName(std::string& pattern, std::size_t at) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, raw, sizeof raw, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
  for (int i = 0; i < 6; ++i) pattern[at + i] = kChars[raw[i] % 62];
  return true;
}
bool hasPlaceholder(const std::string& pattern, std::size_t at) {
  return pattern.size() >= 6 && at <= pattern.size() - 6 && pattern.compare(at, 6, "XXXXXX") == 0;
}
}  // namespace
bool makeTempDir(std::string& pattern) {
  if (!hasPlaceholder(pattern, pattern.size() - 6)) {
    errno = EINVAL;
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!fillRandomName(pattern, pattern.size() - 6)) return false;
    if (createDirectory(pattern, 0700)) return true;
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}
int makeTempFile(std::string& pattern, int suffixLen) {
  std::size_t at = pattern.size() >= static_cast<std::size_t>(suffixLen) + 6 ? pattern.size() - suffixLen - 6 : 0;
  if (!hasPlaceholder(pattern, at)) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!fillRandomName(pattern, at)) return -1;
    int fd = openFile(pattern, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

#else

int openFile(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }
void setMode(int fd, mode_t mode) { ::fchmod(fd, mode); }
bool syncFile(int fd) { return ::fsync(fd) == 0; }
bool isDirectory(const std::string& path, bool& exists) {
  struct stat st {};
  exists = ::stat(path.c_str(), &st) == 0;
  return exists && S_ISDIR(st.st_mode);
}
bool makeDirectory(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0; }
bool unlinkFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool isSeparator(char c) { return c == '/'; }
bool makeTempDir(std::string& pattern) { return ::mkdtemp(pattern.data()) != nullptr; }
int makeTempFile(std::string& pattern, int suffixLen) { return ::mkstemps(pattern.data(), suffixLen); }

#endif

int lastError() { return errno; }

}  // namespace os

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  Error e = systemError(std::string(op) + " " + path, err);
  if (err == ENOENT) return Error::withCause(e.message(), e, "not_found");
  return e;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = os::openFile(path, O_RDONLY, 0);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  bool exists = false;
  os::isDirectory(path, exists);
  return exists;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  bool exists = false;
  if (os::isDirectory(path, exists)) return {};
  if (exists) return fail(Error("mkdir " + path + ": not a directory"));
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
  }
  if (!os::makeDirectory(path, mode) && errno != EEXIST) return fail(osError("mkdir", path, errno));
  return {};
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = os::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return fail(osError("open", path, errno));
  // An existing file keeps its old mode on open; secrets must not stay readable.
  os::setMode(fd, mode);
  auto st = writeAll(fd, data, path);
  if (::close(fd) != 0 && st) return fail(osError("close", path, errno));
  return st;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions options,
                       const RenameRetry& retry) {
  std::string tmp = path + ".tmp";
  int fd = os::openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return fail(osError("open", tmp, errno));
  os::setMode(fd, mode);
  auto st = writeAll(fd, data, tmp);
  if (st && options.sync && !os::syncFile(fd)) st = fail(osError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(osError("close", tmp, errno));
  if (!st) {
    os::unlinkFile(tmp);
    return st;
  }
  if (options.backup && fileExists(path)) {
    auto old = readFile(path);
    if (old) {
      if (auto b = writeFileAtomic(path + ".bak", *old, mode, {.backup = false, .sync = options.sync}, retry); !b) {
        os::unlinkFile(tmp);
        return b;
      }
    }
  }
  if (auto r = renameFile(tmp, path, retry); !r) {
    os::unlinkFile(tmp);
    return r;
  }
  if (options.sync) (void)syncDirectory(dirName(path));
  return {};
}

Status removeFile(const std::string& path) {
  if (!os::unlinkFile(path) && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

Status retryWhileBusy(const std::function<Status()>& attempt, const std::function<bool(const Error&)>& busy,
                      const RenameRetry& retry) {
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause = std::max(retry.firstPause, std::chrono::milliseconds(1));
  for (;;) {
    Status st = attempt();
    if (st || !busy(st.error()) || waited >= retry.limit) return st;
    pause = std::min({pause, retry.maxPause, retry.limit - waited});
    if (pause.count() < 1) pause = std::chrono::milliseconds(1);
    if (retry.pause) {
      retry.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    waited += pause;
    pause *= 2;
  }
}

#ifdef _WIN32

namespace {

// The replacing rename of a target that readers hold open with delete sharing, which the
// classic rename refuses: POSIX semantics (Windows 10 1607 and later, NTFS) swap the name and
// leave those readers on the old file. False where the system does not offer it.
bool posixReplace(const std::wstring& from, const std::wstring& target) {
  // The new name is taken as a path of its own, not relative to the current directory.
  wchar_t full[MAX_PATH * 4];
  DWORD n = ::GetFullPathNameW(target.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  if (n == 0 || n >= std::size(full)) return false;
  const std::wstring to(full, n);
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string buf(offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // The flags word of the extended form takes the place of ReplaceIfExists, the first member.
  const DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
  bool ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
  if (ok) ::FlushFileBuffers(h);  // as the write-through move would
  ::CloseHandle(h);
  return ok;
}

bool busyError(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION; }

}  // namespace

Status renameFile(const std::string& from, const std::string& to, const RenameRetry& retry) {
  const std::wstring wfrom = widen(from), wto = widen(to);
  auto attempt = [&]() -> Status {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD e = GetLastError();
    if (busyError(e) && posixReplace(wfrom, wto)) return {};
    Error err("rename " + from + ": " + narrow(windowsMessage(e)), std::to_string(e));
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return fail(Error::withCause(err.message(), err, "not_found"));
    if (busyError(e)) return fail(Error::withCause(err.message(), err, "busy"));
    return fail(err);
  };
  return retryWhileBusy(attempt, [](const Error& e) { return e.is("busy"); }, retry);
}

Status syncDirectory(const std::string&) { return {}; }

#else

Status renameFile(const std::string& from, const std::string& to, const RenameRetry&) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(osError("rename", from, errno));
  return {};
}

Status syncDirectory(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(systemError("open directory " + dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(systemError("sync directory " + dir, err));
  return {};
}

#endif

std::string dirName(const std::string& path) {
  auto pos = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (os::isSeparator(path[i])) pos = i;
  }
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (os::isSeparator(path[i - 1])) return path.substr(i);
  }
  return path;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (os::isSeparator(a.back())) return a + b;
  return a + "/" + b;
}

}  // namespace vdft
