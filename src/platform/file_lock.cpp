#include "platform/file_lock.hpp"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows.hpp"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vdft::platform {

#ifdef _WIN32

Result<std::optional<FileLock>> FileLock::tryLock(const std::string& path) {
  // Not inheritable: a child must not keep the lock after this process has ended.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastWindowsError("open " + path));
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
    return fail(windowsError("lock " + path, err));
  }
  FileLock lock;
  lock.handle_ = h;
  return std::optional<FileLock>(std::move(lock));
}

FileLock::FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

void FileLock::release() {
  if (handle_ == nullptr) return;
  OVERLAPPED at{};
  ::UnlockFileEx(handle_, 0, 1, 0, &at);
  ::CloseHandle(handle_);
  handle_ = nullptr;
}

#else

Result<std::optional<FileLock>> FileLock::tryLock(const std::string& path) {
  // Close-on-exec: a child (systemctl, say) must not keep the lock after this process ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(systemError("lock " + path, err));
  }
  FileLock lock;
  lock.fd_ = fd;
  return std::optional<FileLock>(std::move(lock));
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // the lock goes with the last descriptor of this open file
  fd_ = -1;
}

#endif

FileLock::~FileLock() { release(); }

}  // namespace vdft::platform
