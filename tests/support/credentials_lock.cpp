#include "support/credentials_lock.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/credentials.hpp"

namespace vdft::test {

FrozenLockHolder::FrozenLockHolder(const std::string& lockPath) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and the end of the child.
    ::close(ready[0]);
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = '0';
  if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1) holding_ = ok == '1';
  ::close(ready[0]);
}

FrozenLockHolder::~FrozenLockHolder() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

FakeLockClock::FakeLockClock(std::chrono::milliseconds wait) {
  config::CredentialsLockTiming t;
  t.wait = wait;
  t.now = [this] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(waitedMs_.load() + elsewhereMs_.load()));
  };
  t.sleep = [this](std::chrono::milliseconds d) { waitedMs_ += d.count(); };
  config::SetCredentialsLockTiming(t);
}

FakeLockClock::~FakeLockClock() { config::SetCredentialsLockTiming({}); }

}  // namespace vdft::test
