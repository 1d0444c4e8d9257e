// An exclusive lock on a file, for work two commands must not do at the same time: one open
// of the file holds it, and another process or another open in this one cannot take it
// meanwhile (flock on Linux, LockFileEx on Windows). The operating system gives it up when
// the process ends, however it ends.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace vdft::platform {

class FileLock {
 public:
  // Creates the file (mode 0600) when it is missing and takes the lock without waiting:
  // std::nullopt while someone else holds it, an error when the file cannot be opened.
  static Result<std::optional<FileLock>> tryLock(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock() = default;
  // The file stays when the lock goes: removing it would let two holders lock two
  // different files of the same name.
  void release();
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace vdft::platform
