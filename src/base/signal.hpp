// One-shot signal: fires once, stays fired. Threads wait on it (blocking or with a time
// limit); coroutines wait through signal_asio.hpp; anyone can subscribe a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vdft {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fire the signal; later calls do nothing. Returns true for the call that fired it.
  bool fire();
  bool fired() const;
  void wait() const;
  // True when the signal fired within the time limit.
  bool waitFor(std::chrono::steady_clock::duration limit) const;

  // Run `callback` once when the signal fires (at once, on this thread, when it already has).
  // Returns an id for unsubscribe; 0 when the callback already ran.
  std::uint64_t subscribe(std::function<void()> callback);
  void unsubscribe(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace vdft
