#include "private/service_control.hpp"

#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "private/fsutil.hpp"
#include "private/protocol.hpp"

namespace vdft::privnet {
namespace fs = std::filesystem;

namespace {

const Error kDeadlineExceeded("context deadline exceeded", "deadline_exceeded");

// Sleeps one poll interval; false when the deadline came first.
bool pollSleep(Clock::time_point deadline, std::chrono::milliseconds poll) {
  auto now = Clock::now();
  if (now + poll >= deadline) {
    if (deadline > now) std::this_thread::sleep_until(deadline);
    return false;
  }
  std::this_thread::sleep_for(poll);
  return true;
}

}  // namespace

Status waitWindowsService(Clock::time_point deadline, int wanted, const StatusQuery& query,
                          const ReadinessProbe& probe, std::chrono::milliseconds poll,
                          std::chrono::milliseconds probeLimit) {
  int last = 0;
  std::string lastText;
  std::optional<Error> probeFailure;
  for (;;) {
    auto st = query();
    if (!st) return fail(st.error());
    last = st->state;
    lastText = st->stateText;
    if (st->state == wanted) {
      if (!probe) return {};
      auto probeDeadline = std::min(Clock::now() + probeLimit, deadline);
      if (auto s = probe(probeDeadline); s) return {};
      else probeFailure = s.error();
    } else if (wanted == kRunning && st->state == kStopped) {
      if (!st->exitText.empty()) return fail(errorf("private service exited during startup ({})", st->exitText));
      return fail(errorf("private service exited during startup (Windows exit {}, service exit {})",
                         st->win32ExitCode, st->serviceExitCode));
    }
    if (!pollSleep(deadline, poll)) {
      std::vector<Error> why{kDeadlineExceeded};
      if (probeFailure) why.push_back(*probeFailure);
      Error joined = joinErrors(why);
      if (!lastText.empty()) {
        return fail(Error::withCause(fmt::format("private service did not become {} (last state {}): {}",
                                                 wanted == kRunning ? "ready" : "stopped", lastText, joined.message()),
                                     joined));
      }
      return fail(Error::withCause(
          fmt::format("private service did not reach state {} (last state {}): {}", wanted, last, joined.message()),
          joined));
    }
  }
}

Status stopWindowsService(Clock::time_point deadline, const StatusQuery& query, const StopControl& control,
                          std::chrono::milliseconds poll) {
  for (;;) {
    auto st = query();
    if (!st) return fail(st.error());
    if (st->state == kStopped) return {};
    if (st->state != kStopPending) {
      if (auto s = control(); !s) {
        const std::string& code = s.error().code();
        if (code != kErrServiceNotActive && code != kErrCannotAcceptControl) return s;
      }
    }
    if (!pollSleep(deadline, poll)) {
      return fail(Error::wrap("private service did not stop; no files changed", kDeadlineExceeded));
    }
  }
}

std::string diagnosticError(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    bool valid = true;
    char32_t cp = decodeUtf8(text, i, &valid);
    // White space as the service's runtime counts it: ASCII space characters, NEL, NBSP and
    // the Unicode spaces.
    bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                 (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                 cp == 0x3000;
    if (valid && space) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(text.substr(start, i - start));
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < out.size();) {
    if (count == 480) return out.substr(0, i) + "…";
    decodeUtf8(out, i);
    ++count;
  }
  return out;
}

std::chrono::system_clock::time_point fileStampNow() {
#ifdef CLOCK_REALTIME_COARSE
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif
  return std::chrono::system_clock::now();
}

Error windowsStartupError(const std::string& dir, std::chrono::system_clock::time_point started, const Error& cause) {
  std::string path = joinPath(dir, kStartupErrorLog);
  std::error_code ec;
  auto modified = fs::last_write_time(path, ec);
  if (!ec) {
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(modified));
    auto content = readFile(path);
    // File times come from the kernel's coarse clock, which may trail the precise one by a
    // scheduler tick: a log written right after the start can carry an earlier time.
    constexpr auto kFileTimeSlack = std::chrono::milliseconds(50);
    if (sys + kFileTimeSlack >= started && content && !trim(*content).empty()) {
      return Error::withCause(
          fmt::format("private service could not start: {}; {}", cause.message(), diagnosticError(*content)), cause);
    }
  }
  return Error::withCause(
      fmt::format("private service could not start: {}; startup details: {}", cause.message(), path), cause);
}

ReadinessProbe serviceStatusProbe(const std::string& endpoint) {
  return [endpoint](Clock::time_point deadline) -> Status {
    Request req;
    req.operation = "status";
    auto r = Call(deadline, endpoint, req);
    if (!r) return fail(r.error());
    return {};
  };
}

}  // namespace vdft::privnet
