#include "platform/interrupt.hpp"

#ifdef _WIN32
#include <windows.h>

#include <mutex>

namespace vdft::platform {

namespace {

// Console control events arrive on a thread of the system's, where firing a Signal is safe.
std::mutex gMu;
Signal* gTarget = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(gMu);
  if (gTarget == nullptr) return FALSE;
  gTarget->fire();
  return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch(Signal& target) : target_(target) {
  {
    std::lock_guard lock(gMu);
    gTarget = &target_;
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(gMu);
  if (gTarget == &target_) gTarget = nullptr;
}

}  // namespace vdft::platform

#else
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vdft::platform {

namespace {

// The write end of the active watch's pipe; the handler may only do async-signal-safe work.
std::atomic<int> gWriteFd{-1};
struct sigaction gOldInt{}, gOldTerm{};

void onSignal(int) {
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}

}  // namespace

InterruptWatch::InterruptWatch(Signal& target) : target_(target) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gWriteFd.store(pipe_[1]);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
  int rd = pipe_[0];
  waiter_ = std::thread([this, rd] {
    while (true) {
      pollfd p{rd, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      char b = 0;
      ssize_t n = ::read(rd, &b, 1);
      if (n == 1 && b == 1) {
        target_.fire();
        continue;
      }
      if (n == 1 && b == 0) return;  // our own wake-up from the destructor
      if (n < 0 && errno == EAGAIN) continue;
      return;
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  gWriteFd.store(-1);
  char b = 0;
  [[maybe_unused]] auto n = ::write(pipe_[1], &b, 1);
  if (waiter_.joinable()) waiter_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace vdft::platform
#endif
