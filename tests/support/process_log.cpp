/*
 * Installs a hook in the process log that copies lines into a mutex-guarded list and wakes waiting
 * threads. Destruction removes the hook.
 */
#include "support/process_log.hpp"

#include "base/log.hpp"

namespace vdft::test {

ProcessLogLines::ProcessLogLines() {
  setLogHook([this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
    cv_.notify_all();
  });
}

ProcessLogLines::~ProcessLogLines() { setLogHook(nullptr); }

std::vector<std::string> ProcessLogLines::all() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// The caller must already hold mu_, which isn't recursive; that lets waitFor() use this as its
// predicate while wait_for holds the lock.
int ProcessLogLines::countLocked(std::string_view needle) const {
  int n = 0;
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

int ProcessLogLines::count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return countLocked(needle);
}

bool ProcessLogLines::waitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return countLocked(needle) > 0; });
}

}  // namespace vdft::test
