// The credentials lock as a frozen process holds it (a command suspended with Ctrl+Z), and a
// fake clock for the lock's wait, so tests stand behind the holder without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <sys/types.h>

namespace vdft::test {

// A child process that takes the lock on `lockPath` and then does nothing until it is
// killed (at the end of the object's life).
class FrozenLockHolder {
 public:
  explicit FrozenLockHolder(const std::string& lockPath);
  ~FrozenLockHolder();
  FrozenLockHolder(const FrozenLockHolder&) = delete;
  FrozenLockHolder& operator=(const FrozenLockHolder&) = delete;
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Installs a lock timing whose sleeps only advance a counter; restores the real timing at
// the end. `waited()` is the time all locks of the process spent waiting meanwhile; the
// clock the locks read is that plus what advance() added.
class FakeLockClock {
 public:
  explicit FakeLockClock(std::chrono::milliseconds wait);
  ~FakeLockClock();
  FakeLockClock(const FakeLockClock&) = delete;
  FakeLockClock& operator=(const FakeLockClock&) = delete;
  std::chrono::milliseconds waited() const { return std::chrono::milliseconds(waitedMs_.load()); }
  // Time passing without anyone waiting for the lock (the work between two cycles).
  void advance(std::chrono::milliseconds d) { elsewhereMs_ += d.count(); }

 private:
  std::atomic<long long> waitedMs_{0};
  std::atomic<long long> elsewhereMs_{0};
};

}  // namespace vdft::test
