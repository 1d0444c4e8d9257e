// Credit window of flow control ("tcp_window_v1"): per connection and direction, at most
// 1 MiB in at most 128 data frames of at most 16 KiB may be outstanding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <asio/awaitable.hpp>

#include "base/signal.hpp"

namespace vdft::tunnel {

class Window {
 public:
  static constexpr std::int64_t kMaxBytes = 1'048'576;
  static constexpr std::int64_t kMaxFrames = 128;
  static constexpr std::int64_t kMaxChunk = 16'384;

  Window();  // full credit

  static std::array<std::uint8_t, 8> credit(std::uint32_t bytes, std::uint32_t frames);

#if defined(ASIO_HAS_CO_AWAIT)  // absent only in the fuzz build (clang without Asio coroutines)
  // Waits for credit for n bytes and one frame and takes it (true), or returns false when a
  // cancel signal fires or n is outside 1..16384. Run on a strand.
  asio::awaitable<bool> take(std::int64_t n, Signal* cancelA, Signal* cancelB);
#endif
  // Takes credit only when it is available now.
  bool consume(std::int64_t n);
  // Adds an 8-byte credit payload when it is valid and fits; otherwise changes nothing.
  bool add(std::span<const std::uint8_t> payload);

  std::int64_t bytes() const;
  std::int64_t frames() const;

 private:
  mutable std::mutex mu_;
  std::int64_t bytes_ = kMaxBytes;
  std::int64_t frames_ = kMaxFrames;
  std::shared_ptr<Signal> changed_;
};

}  // namespace vdft::tunnel
