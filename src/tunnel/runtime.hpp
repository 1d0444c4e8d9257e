// The data plane's shared io_context (run by a small thread pool) and the small wait
// primitives the tunnel's coroutines use. Include only from tunnel code and its tests.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/signal.hpp"

namespace vdft::tunnel {

// The process-wide io_context for tunnel traffic; its threads start on first use and run
// for the life of the process.
asio::io_context& ioContext();

// One of a few single-threaded io_contexts, handed out in turn, for the tunnel workers. A
// worker's handlers then all run on the thread that polls its sockets: no completion has to
// wake another thread, which on a shared multi-threaded context cost more CPU than the relaying.
asio::io_context& workerContext();

// Auto-reset wake-up for one coroutine on a strand: wake() before wait() makes the next
// wait() return at once. Every use must be on the same strand.
class Waker {
 public:
  explicit Waker(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> wait();
  // Waits until woken (true) or until `deadline` passes (false).
  asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline);
  void wake() {
    pending_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Completes when any of the signals has fired (at once when one already has). The calling
// coroutine must run on a strand or a single-threaded executor. Null entries are skipped.
asio::awaitable<void> waitAny(Signal* a, Signal* b = nullptr, Signal* c = nullptr);

}  // namespace vdft::tunnel
