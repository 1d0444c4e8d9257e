#include "tunnel/window.hpp"

#include "tunnel/frame_codec.hpp"
#if defined(ASIO_HAS_CO_AWAIT)
#include "tunnel/runtime.hpp"
#endif

namespace vdft::tunnel {

Window::Window() : changed_(std::make_shared<Signal>()) {}

std::array<std::uint8_t, 8> Window::credit(std::uint32_t bytes, std::uint32_t frames) {
  std::array<std::uint8_t, 8> out{};
  putU32(out.data(), bytes);
  putU32(out.data() + 4, frames);
  return out;
}

#if defined(ASIO_HAS_CO_AWAIT)
asio::awaitable<bool> Window::take(std::int64_t n, Signal* cancelA, Signal* cancelB) {
  if (n < 1 || n > kMaxChunk) co_return false;
  for (;;) {
    if ((cancelA && cancelA->fired()) || (cancelB && cancelB->fired())) co_return false;
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lock(mu_);
      if (bytes_ >= n && frames_ > 0) {
        bytes_ -= n;
        frames_ -= 1;
        co_return true;
      }
      changed = changed_;
    }
    co_await waitAny(changed.get(), cancelA, cancelB);
  }
}
#endif

bool Window::consume(std::int64_t n) {
  if (n < 1 || n > kMaxChunk) return false;
  std::lock_guard lock(mu_);
  if (bytes_ < n || frames_ == 0) return false;
  bytes_ -= n;
  frames_ -= 1;
  return true;
}

bool Window::add(std::span<const std::uint8_t> payload) {
  if (payload.size() != 8) return false;
  std::int64_t c = getU32(payload.data());
  std::int64_t d = getU32(payload.data() + 4);
  std::shared_ptr<Signal> fired;
  {
    std::lock_guard lock(mu_);
    if (c < 1 || d < 1 || d > c || bytes_ + c > kMaxBytes || frames_ + d > kMaxFrames) return false;
    bytes_ += c;
    frames_ += d;
    // Only a waiter holds a second reference; without one there is nobody to wake.
    if (changed_.use_count() > 1) {
      fired = std::move(changed_);
      changed_ = std::make_shared<Signal>();
    }
  }
  if (fired) fired->fire();
  return true;
}

std::int64_t Window::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}
std::int64_t Window::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

}  // namespace vdft::tunnel
