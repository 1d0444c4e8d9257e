// An exclusive lock on a file, held by one open handle and given up by the operating system
// when the process ends however it ends: a crash never leaves it held. Another process, or
// another handle of the same process, cannot take it meanwhile (flock on Linux, LockFileEx
// on Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::platform {

// The code of tryAcquire's error when the file system has no file locks (some network and
// user-space file systems): the caller decides how to do without.
inline constexpr std::string_view kLocksUnsupported = "locks_unsupported";

class ExclusiveFileLock {
 public:
  // Creates the file (mode 0600) when missing and takes the lock without waiting; an existing
  // file this process may not write is locked through a read-only handle. std::nullopt when
  // someone else holds it; an error when the file cannot be opened, coded kLocksUnsupported
  // when the file system cannot lock it.
  static Result<std::optional<ExclusiveFileLock>> tryAcquire(const std::string& path);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

  // Gives the lock up now (the file stays: removing it would let two holders lock two
  // different files of the same name).
  void release();
  bool held() const;

 private:
  ExclusiveFileLock() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace vdft::platform
