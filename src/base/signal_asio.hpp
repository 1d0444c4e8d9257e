// Awaitable wait on a Signal. Include only where Asio is already in use.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/signal.hpp"

namespace vdft {

// Completes when the signal fires. The calling coroutine must run on a strand or a
// single-threaded executor: the wake-up is posted to that executor.
inline asio::awaitable<void> asyncWait(Signal& signal) {
  if (signal.fired()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto id = signal.subscribe([timer, ex] {
    // Moving the expiry into the past both cancels a pending wait and makes a wait that
    // has not started yet complete at once.
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  while (!signal.fired()) {
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  signal.unsubscribe(id);
}

}  // namespace vdft
