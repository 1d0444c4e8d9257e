// The process log: standard error by default ("daemon.log" for a detached daemon), each
// line prefixed with the local "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vdft {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Send log lines to a file (appending) instead of standard error.
bool logToFile(const std::string& path);
// Tests capture lines (without the time prefix) through a hook; pass nullptr to restore.
void setLogHook(std::function<void(std::string_view)> hook);

}  // namespace vdft
