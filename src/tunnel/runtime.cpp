#include "tunnel/runtime.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/task_failure.hpp"
#include "tunnel/use_tuple.hpp"
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vdft::tunnel {

namespace {
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { runLoggingFailures(io, "tunnel I/O"); });
    for (auto& t : threads) t.detach();
  }
};

struct WorkerContexts {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::atomic<std::size_t> next{0};
  WorkerContexts() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      auto* io = contexts.back().get();
      std::thread([io] {
        auto guard = asio::make_work_guard(*io);
        runLoggingFailures(*io, "tunnel I/O");
      }).detach();
    }
  }
};
}  // namespace

asio::io_context& workerContext() {
  // Never destroyed, like ioContext()'s pool.
  static WorkerContexts* wc = new WorkerContexts();
  return *wc->contexts[wc->next.fetch_add(1, std::memory_order_relaxed) % wc->contexts.size()];
}

asio::io_context& ioContext() {
  // Never destroyed: detached pool threads may still be inside run() at process exit.
  static Runtime* rt = new Runtime();
  return rt->io;
}

asio::awaitable<void> Waker::wait() {
  if (!pending_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(useTuple);
  }
  pending_ = false;
}

asio::awaitable<bool> Waker::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (!pending_) {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(useTuple);
  }
  bool woken = pending_;
  pending_ = false;
  co_return woken;
}

asio::awaitable<void> waitAny(Signal* a, Signal* b, Signal* c) {
  std::array<Signal*, 3> signals{a, b, c};
  auto anyFired = [&] {
    for (Signal* s : signals)
      if (s != nullptr && s->fired()) return true;
    return false;
  };
  if (anyFired()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::vector<std::pair<Signal*, std::uint64_t>> subs;
  for (Signal* s : signals) {
    if (s == nullptr) continue;
    auto id = s->subscribe([timer, ex] {
      // An expiry in the past both cancels a pending wait and completes a later one at once.
      asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    });
    subs.emplace_back(s, id);
  }
  while (!anyFired()) co_await timer->async_wait(useTuple);
  for (auto& [s, id] : subs) s->unsubscribe(id);
}

}  // namespace vdft::tunnel
