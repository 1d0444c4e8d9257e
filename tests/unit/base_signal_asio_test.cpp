#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/signal_asio.hpp"

namespace vdft {
namespace {

// A coroutine parked on a signal wakes when another thread fires it, and one that starts
// waiting after the fire completes at once.
TEST(SignalAsio, WaitWakesOnFireFromAnotherThread) {
  Signal s;
  asio::io_context io;
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await asyncWait(s);
    ++woken;
  };
  asio::co_spawn(io, waiter, asio::detached);
  std::thread firer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.fire();
  });
  io.run_for(std::chrono::seconds(5));
  firer.join();
  EXPECT_EQ(woken, 1);

  io.restart();
  asio::co_spawn(io, waiter, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace vdft
