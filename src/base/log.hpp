// The process log: standard error by default ("daemon.log" for a detached daemon), each
// line prefixed with the local "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vdft {

// Writes one line; the message goes through terminalText (base/terminal_text.hpp) first, so a
// control character, a line feed or broken UTF-8 in it shows as U+FFFD.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Send log lines to a file (appending) instead of standard error.
bool logToFile(const std::string& path);
// A detached daemon's log is its standard error, appended to a file that would otherwise grow
// without bound. Once enabled, the file is rotated by size: "<path>" becomes "<path>.1", the
// older ones shift up to "<path>.<keep>" and the oldest is dropped.
struct LogRotation {
  std::uintmax_t maxBytes = 10u << 20;
  int keep = 3;
};
// Rotates standard error's file when standard error (and standard output with it, if it is the
// same file) appends to `path`; anything else (a console, a pipe) is left alone. Returns whether
// rotation is now on.
bool rotateStandardErrorAt(const std::string& path, LogRotation rotation = {});
// Tests capture lines as they would be written (made safe, without the time prefix) through a
// hook; pass nullptr to restore.
void setLogHook(std::function<void(std::string_view)> hook);

}  // namespace vdft
