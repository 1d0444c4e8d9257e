#include "daemon/log_buffer.hpp"

#include "base/log.hpp"

namespace vdft::daemon {

bool LogQueue::offer(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> LogQueue::next(Signal& stop) {
  // The callback keeps the queue alive: the signal may run it after this call has returned.
  auto self = shared_from_this();
  auto sub = stop.subscribe([self] {
    {
      std::lock_guard lock(self->mu_);
      self->stopped_ = true;
    }
    self->cv_.notify_all();
  });
  std::optional<std::string> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty() || stopped_; });
    // A fired signal wins over queued lines: the reader is gone.
    if (!stopped_) {
      out = std::move(lines_.front());
      lines_.pop_front();
    }
  }
  stop.unsubscribe(sub);
  return out;
}

std::optional<std::string> LogQueue::tryNext() {
  std::lock_guard lock(mu_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::size_t LogQueue::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<std::shared_ptr<LogQueue>> LogBuffer::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > max_) lines_.pop_front();
  return {subs_.begin(), subs_.end()};
}

void LogBuffer::append(std::string line) {
  auto followers = add(line);
  // Delivery happens outside the lock so that no follower can ever hold the buffer.
  // The history keeps the exact line; the container's log gets it made safe, as every
  // process-log line is (logLine).
  if (mirrorToStdout_) logLine(line);
  for (const auto& q : followers) q->offer(line);
}

void LogBuffer::appendHistory(std::string line) { (void)add(std::move(line)); }

std::vector<std::string> LogBuffer::snapshot(int n) const {
  std::lock_guard lock(mu_);
  std::size_t start = 0;
  if (n > 0 && static_cast<std::size_t>(n) < lines_.size()) start = lines_.size() - static_cast<std::size_t>(n);
  return {lines_.begin() + static_cast<std::ptrdiff_t>(start), lines_.end()};
}

std::shared_ptr<LogQueue> LogBuffer::subscribe() {
  auto q = std::make_shared<LogQueue>(kFollowerCapacity);
  std::lock_guard lock(mu_);
  subs_.insert(q);
  return q;
}

void LogBuffer::unsubscribe(const std::shared_ptr<LogQueue>& queue) {
  std::lock_guard lock(mu_);
  subs_.erase(queue);
}

std::shared_ptr<LogBuffer> newLogBuffer() { return std::make_shared<LogBuffer>(false); }
std::shared_ptr<LogBuffer> newContainerLogBuffer() { return std::make_shared<LogBuffer>(true); }

}  // namespace vdft::daemon
