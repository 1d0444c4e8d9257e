// A session's recent log history with live followers. Lines are stored as given (no time
// stamp, no newline). Followers never slow a session down: a follower whose queue is full
// misses lines instead of blocking the runner that writes them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/signal.hpp"

namespace vdft::daemon {

// One follower's bounded queue of lines.
class LogQueue : public std::enable_shared_from_this<LogQueue> {
 public:
  explicit LogQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds a line without waiting; false (the line is dropped) when the queue is full.
  bool offer(std::string line);
  // The oldest line, waiting for one; nullopt once `stop` has fired.
  std::optional<std::string> next(Signal& stop);
  // The oldest line, or nullopt when none is queued.
  std::optional<std::string> tryNext();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  bool stopped_ = false;
};

class LogBuffer {
 public:
  static constexpr std::size_t kMaxLines = 500;
  static constexpr std::size_t kFollowerCapacity = 256;

  explicit LogBuffer(bool mirrorToStdout = false) : mirrorToStdout_(mirrorToStdout) {}
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Adds a line and passes it on: to the process log when mirroring, and to every follower.
  void append(std::string line);
  // Adds a line to the history only (copying an older session's history into its successor).
  void appendHistory(std::string line);
  // The last n lines when 0 < n < the number held; otherwise every line.
  std::vector<std::string> snapshot(int n) const;
  // Registers a new follower holding up to kFollowerCapacity lines.
  std::shared_ptr<LogQueue> subscribe();
  // Removes the follower; its queue stays usable.
  void unsubscribe(const std::shared_ptr<LogQueue>& queue);

  bool mirrorsToStdout() const { return mirrorToStdout_; }

 private:
  std::vector<std::shared_ptr<LogQueue>> add(std::string line);

  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t max_ = kMaxLines;
  std::set<std::shared_ptr<LogQueue>> subs_;
  bool mirrorToStdout_ = false;
};

// An empty buffer; the container variant also mirrors every line to the process log so the
// container's own log shows the tunnel lines.
std::shared_ptr<LogBuffer> newLogBuffer();
std::shared_ptr<LogBuffer> newContainerLogBuffer();

}  // namespace vdft::daemon
