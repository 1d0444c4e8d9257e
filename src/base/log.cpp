#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/terminal_text.hpp"

namespace vdft {

namespace {

std::mutex gMu;
std::function<void(std::string_view)> gHook;

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto lg = std::make_shared<spdlog::logger>("vdft", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return l;
}

#ifndef _WIN32
// Size-based rotation of the file behind standard error (a detached daemon's log).
struct Rotation {
  std::mutex mu;  // innermost: taken only around the rename and the descriptor swap
  std::atomic<bool> on{false};
  std::atomic<std::uintmax_t> written{0};
  std::string path;
  LogRotation limits;
};

Rotation& rotation() {
  static Rotation r;
  return r;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && S_ISREG(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void rotateNow(Rotation& r) {
  std::lock_guard lock(r.mu);
  if (r.written.load() < r.limits.maxBytes) return;  // another thread rotated first
  std::fflush(stderr);
  std::fflush(stdout);
  const bool stdoutToo = sameFile(STDOUT_FILENO, r.path);
  auto numbered = [&](int n) { return r.path + "." + std::to_string(n); };
  (void)::unlink(numbered(r.limits.keep).c_str());
  for (int n = r.limits.keep - 1; n >= 1; --n) (void)::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  if (::rename(r.path.c_str(), numbered(1).c_str()) != 0) {
    // Cannot move it aside (the directory went read-only, say): keep appending rather than lose lines.
    r.written = 0;
    return;
  }
  int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.written = 0;
    return;
  }
  (void)::dup2(fd, STDERR_FILENO);
  if (stdoutToo) (void)::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  r.written = 0;
}
#endif

}  // namespace

bool rotateStandardErrorAt(const std::string& path, LogRotation limits) {
#ifdef _WIN32
  // Not rotated here: the file grows. Moving the open log aside would be allowed (its handle
  // shares delete, and the front end that opened it closes its copy once the daemon runs),
  // but putting a new file behind standard error's handle and the C runtime's descriptor has
  // no Windows code yet.
  (void)path;
  (void)limits;
  return false;
#else
  if (limits.keep < 1 || limits.maxBytes == 0 || !sameFile(STDERR_FILENO, path)) return false;
  auto& r = rotation();
  std::lock_guard lock(r.mu);
  struct stat st {};
  r.path = path;
  r.limits = limits;
  r.written = ::fstat(STDERR_FILENO, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  r.on = true;
  return true;
#endif
}

void logLine(std::string_view raw) {
  // A log line is one line of text for people, on a console or in a file they read on one:
  // names and messages from the service inside it can neither drive the terminal nor start a
  // line that looks like the daemon's own.
  const std::string message = terminalText(raw);
  std::function<void(std::string_view)> hook;
  std::shared_ptr<spdlog::logger> lg;
  {
    std::lock_guard lock(gMu);
    hook = gHook;
    lg = logger();
  }
  if (hook) {
    hook(message);
    return;
  }
  lg->info("{}", message);
#ifndef _WIN32
  auto& r = rotation();
  if (r.on.load(std::memory_order_relaxed)) {
    // The time prefix and the line feed: 21 bytes.
    if (r.written.fetch_add(message.size() + 21) + message.size() + 21 >= r.limits.maxBytes) rotateNow(r);
  }
#endif
}

bool logToFile(const std::string& path) {
  try {
    auto lg = std::make_shared<spdlog::logger>("vdft", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
    lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
    lg->flush_on(spdlog::level::trace);
    std::lock_guard lock(gMu);
    logger() = lg;
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void setLogHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(gMu);
  gHook = std::move(hook);
}

}  // namespace vdft
