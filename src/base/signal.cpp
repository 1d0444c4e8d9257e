#include "base/signal.hpp"

#include <vector>

namespace vdft {

bool Signal::fire() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    callbacks.swap(callbacks_);
    // Notified under the lock: a waiter may destroy the signal as soon as it sees it fired.
    cv_.notify_all();
  }
  // Callbacks run outside the lock so they may touch the signal again.
  for (auto& [id, cb] : callbacks) cb();
  return true;
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Signal::waitFor(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return fired_; });
}

std::uint64_t Signal::subscribe(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      auto id = nextId_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Signal::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace vdft
