// The coroutine form of a lookup: the resolver's callback resumes the caller on its own
// executor.
#include "platform/resolver.hpp"

#include <mutex>
#include <optional>

#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vdft::platform {

using Addresses = NameResolver::Addresses;
using Clock = NameResolver::Clock;

asio::awaitable<Result<Addresses>> lookupAsync(NameResolver& resolver, std::string host, Clock::time_point deadline,
                                              Signal* cancel, NameResolver::Fallback fallback) {
  if (cancel != nullptr && cancel->fired()) {  // not even asked
    co_return fail(Error(fmt::format("lookup {}: operation was canceled", host), kLookupCanceled));
  }
  // Shared with the resolver's thread. The handler is posted only once the initiation below
  // has finished: on a multi-threaded executor the coroutine could otherwise resume (and
  // its frame go) while the initiation still runs.
  struct Op {
    std::mutex mu;
    bool initiated = false;
    std::optional<Result<Addresses>> early;  // the answer, when it came before that
    std::function<void(Result<Addresses>)> complete;
    std::uint64_t subscription = 0;
  };
  auto op = std::make_shared<Op>();
  // The initiation captures references only (it runs before the frame can resume): with a
  // string captured by value, g++ 12's build freed it twice. What the resolver's thread
  // needs is copied inside.
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Addresses>)>(
      [&op, &resolver, &host, deadline, cancel, fallback](auto handler) {
        using Handler = decltype(handler);
        std::shared_ptr<Op> self = op;  // from here on only `self`: the frame may go once posted
        auto h = std::make_shared<Handler>(std::move(handler));
        // Tracked: the caller's io_context keeps running while the lookup is away.
        auto ex = asio::prefer(asio::get_associated_executor(*h), asio::execution::outstanding_work.tracked);
        self->complete = [h, ex](Result<Addresses> r) {
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        };
        NameResolver::Lookup lookup = resolver.start(
            host, deadline,
            [self](Result<Addresses> r) {
              std::unique_lock lock(self->mu);
              if (!self->initiated) {
                self->early = std::move(r);
                return;
              }
              auto complete = self->complete;
              lock.unlock();
              complete(std::move(r));
            },
            fallback);
        std::uint64_t subscription = 0;
        if (cancel != nullptr) subscription = cancel->subscribe([lookup] { lookup.cancel(); });
        std::optional<Result<Addresses>> early;
        {
          std::lock_guard lock(self->mu);
          self->subscription = subscription;
          self->initiated = true;
          early.swap(self->early);
        }
        if (early) self->complete(std::move(*early));
      },
      asio::use_awaitable);
  std::uint64_t subscription;
  {
    std::lock_guard lock(op->mu);
    subscription = op->subscription;
  }
  if (cancel != nullptr && subscription != 0) cancel->unsubscribe(subscription);
  co_return result;
}

}  // namespace vdft::platform
