// Turning Ctrl+C and termination requests into a one-shot Signal for the lifetime of a
// scope (a live view, an attached log stream), then giving the process its old handling back.
#pragma once

#include <thread>

#include "base/signal.hpp"

namespace vdft::platform {

class InterruptWatch {
 public:
  // Fires `target` on the first SIGINT or SIGTERM while this object lives.
  explicit InterruptWatch(Signal& target);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  Signal& target_;
  int pipe_[2] = {-1, -1};
  std::thread waiter_;
};

}  // namespace vdft::platform
