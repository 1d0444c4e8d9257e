// An exclusive lock on a file, for work two processes must not do at the same time (one
// daemon per configuration directory, one autostart install): held by one open handle and
// given up by the operating system when the process ends however it ends, so a crash never
// leaves it held. Another process, or another handle of the same process, cannot take it
// meanwhile (flock on Linux, LockFileEx on Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::platform {

// The code of tryLock's error when the file system has no file locks (some network and
// user-space file systems): the caller decides how to do without.
inline constexpr std::string_view kLocksUnsupported = "locks_unsupported";

class FileLock {
 public:
  // Creates the file (mode 0600) when missing and takes the lock without waiting; an existing
  // file this process may not write is locked through a read-only handle. std::nullopt when
  // someone else holds it; an error when the file cannot be opened, coded kLocksUnsupported
  // when the file system cannot lock it.
  static Result<std::optional<FileLock>> tryLock(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Gives the lock up now (the file stays: removing it would let two holders lock two
  // different files of the same name).
  void release();
  bool held() const;

 private:
  FileLock() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace vdft::platform
