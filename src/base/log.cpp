#include "base/log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/terminal_text.hpp"

namespace vdft {

namespace {

std::mutex gMu;
std::function<void(std::string_view)> gHook;

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink) {
  auto lg = std::make_shared<spdlog::logger>("vdft", std::move(sink));
  lg->set_pattern("%Y/%m/%d %H:%M:%S %v");
  lg->flush_on(spdlog::level::trace);
  return lg;
}

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> l = makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return l;
}

#ifdef _WIN32
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Whether the descriptor writes to the file at `path`: the same file of the same volume.
bool sameFile(int fd, const std::string& path) {
  HANDLE h = osHandle(fd);
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &a)) return false;
  int pfd = os::openFile(path, O_RDONLY, 0);
  if (pfd < 0) return false;
  bool ok = ::GetFileInformationByHandle(osHandle(pfd), &b) != 0;
  ::_close(pfd);
  return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::uintmax_t fileSize(int fd) {
  LARGE_INTEGER n{};
  return ::GetFileSizeEx(osHandle(fd), &n) ? static_cast<std::uintmax_t>(n.QuadPart) : 0;
}

// The lines carry their own CR LF; the descriptor must not add another CR.
void makeBinary(int fd) { (void)::_setmode(fd, _O_BINARY); }

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    int w = ::_write(fd, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 20)));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Standard error, and standard output when it is the same file, write to `fd` from now on.
// A started daemon has both on one handle; the C runtime's close of descriptor 2 leaves that
// handle to descriptor 1, whose own swap then closes it.
void pointStandardStreamsAt(int fd, bool stdoutToo) {
  (void)::_dup2(fd, 2);
  ::SetStdHandle(STD_ERROR_HANDLE, osHandle(2));
  if (stdoutToo) {
    (void)::_dup2(fd, 1);
    ::SetStdHandle(STD_OUTPUT_HANDLE, osHandle(1));
  }
}
#else
bool sameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && S_ISREG(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::uintmax_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

void makeBinary(int) {}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void pointStandardStreamsAt(int fd, bool stdoutToo) {
  (void)::dup2(fd, STDERR_FILENO);
  if (stdoutToo) (void)::dup2(fd, STDOUT_FILENO);
}
#endif

// While the files move every thread that logs waits: a reader that keeps the log open
// without delete sharing (Windows) is given a moment, then the log grows until the next turn.
const RenameRetry kRotationPatience{.limit = std::chrono::milliseconds(100), .pause = {}};

// The process log of a detached daemon: each line written to standard error's descriptor
// (not to a handle taken once, as the stock sink does on Windows), and the file behind it
// rotated by size. Lines and rotations share the sink's lock, so no line is written to a
// descriptor while it is being swapped.
class RotatingStandardErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingStandardErrorSink(std::string path, LogRotation limits)
      : path_(std::move(path)), limits_(limits), written_(fileSize(2)) {
    makeBinary(2);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)writeAll(2, line.data(), line.size());
    written_ += line.size();
    if (written_ >= limits_.maxBytes) rotate();
  }
  void flush_() override {}

 private:
  void rotate() {
    written_ = 0;  // also when the file cannot move: appending on beats losing lines
    std::fflush(stderr);
    std::fflush(stdout);
    const bool stdoutToo = sameFile(1, path_);
    auto numbered = [&](int n) { return path_ + "." + std::to_string(n); };
    (void)removeFile(numbered(limits_.keep));
    for (int n = limits_.keep - 1; n >= 1; --n) {
      // A kept file that cannot move on (a reader holds it, or the oldest is still held and
      // so not yet gone) would be overwritten by the next: this turn is skipped instead.
      if (auto st = renameFile(numbered(n), numbered(n + 1), kRotationPatience); !st && !st.error().is("not_found")) return;
    }
    // A read-only directory or a reader holding the file: it stays, and grows.
    if (!renameFile(path_, numbered(1), kRotationPatience)) return;
    int fd = os::openFile(path_, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    pointStandardStreamsAt(fd, stdoutToo);
    ::close(fd);
  }

  const std::string path_;
  const LogRotation limits_;
  std::uintmax_t written_;
};

}  // namespace

bool rotateStandardErrorAt(const std::string& path, LogRotation limits) {
  if (limits.keep < 1 || limits.maxBytes == 0 || !sameFile(2, path)) return false;
  auto lg = makeLogger(std::make_shared<RotatingStandardErrorSink>(path, limits));
  std::lock_guard lock(gMu);
  logger() = std::move(lg);
  return true;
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
}

bool logToFile(const std::string& path) {
  try {
    auto lg = makeLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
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
