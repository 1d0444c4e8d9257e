#include "daemon/os_signals.hpp"

#ifdef _WIN32
namespace vdft::daemon {

// Ctrl+C, Ctrl+Break and closing the console window: the same console control events the
// front end's interrupt watch turns into a Signal.
OsSignals::OsSignals() : watch_(std::make_unique<platform::InterruptWatch>(received_)) {}

void OsSignals::stop() {
  if (stopped_) return;
  stopped_ = true;
  watch_.reset();
}

OsSignals::~OsSignals() { stop(); }

}  // namespace vdft::daemon

#else
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vdft::daemon {

namespace {

std::atomic<int> gWriteFd{-1};
struct sigaction gOldInt{}, gOldTerm{};

void onSignal(int) {
  int saved = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

OsSignals::OsSignals() {
  int sig[2], wake[2];
  if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(sig[0]);
    ::close(sig[1]);
    return;
  }
  readFd_ = sig[0];
  writeFd_ = sig[1];
  gWriteFd.store(sig[1]);
  wakeFd_ = wake[1];
  int wakeRead = wake[0];

  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);

  thread_ = std::thread([this, wakeRead] {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents != 0)) break;
      if (fds[0].revents & POLLIN) {
        char buf[16];
        while (::read(readFd_, buf, sizeof buf) > 0) {
        }
        received_.fire();
      }
    }
    ::close(wakeRead);
  });
}

void OsSignals::stop() {
  if (stopped_ || readFd_ < 0) return;
  stopped_ = true;
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  char b = 1;
  (void)!::write(wakeFd_, &b, 1);
  if (thread_.joinable()) thread_.join();
  // Only our own pipe: a later subscription may have replaced the handler's target.
  int mine = writeFd_;
  gWriteFd.compare_exchange_strong(mine, -1);
  ::close(writeFd_);
  ::close(readFd_);
  ::close(wakeFd_);
}

OsSignals::~OsSignals() { stop(); }

}  // namespace vdft::daemon
#endif
