// An exclusive lock on a file, held by one open handle and given up by the operating system
// when the process ends however it ends: a crash never leaves it held. Another process, or
// another handle of the same process, cannot take it meanwhile (flock on Linux, LockFileEx
// on Windows).
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace vdft::platform {

class ExclusiveFileLock {
 public:
  // Creates the file (mode 0600) when missing and takes the lock without waiting.
  // std::nullopt when someone else holds it; an error when the file cannot be opened.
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
