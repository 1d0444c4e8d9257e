// Name resolution that never blocks a caller past its deadline or its stop: c-ares on one
// thread of its own. Every lookup has its own c-ares channel, so lookups run side by side (a
// silent name server holds up only the lookups that ask it), each gives up at its own
// deadline, and a cancelled one is dropped at once, sockets and all. The hosts file is read
// before the name servers are asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "base/signal.hpp"

namespace vdft::platform {

class NameResolver {
 public:
  using Clock = std::chrono::steady_clock;
  using Addresses = std::vector<asio::ip::address>;
  using Done = std::function<void(Result<Addresses>)>;

  struct Settings {
    // Name servers as c-ares takes them ("127.0.0.1:5353,10.0.0.1"); empty: the system's.
    std::string servers;
    // c-ares' own limits: the time-out of one try and the number of tries; 0 keeps the
    // system's (resolv.conf). The lookup's deadline applies whatever they are.
    std::chrono::milliseconds tryTimeout{0};
    int tries = 0;
  };

  struct State;
  // A lookup under way.
  class Lookup {
   public:
    Lookup() = default;
    // Gives the lookup up: its callback runs now, on this thread, with "operation was
    // canceled", unless it has run already.
    void cancel() const;

   private:
    friend class NameResolver;
    explicit Lookup(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  NameResolver();
  explicit NameResolver(Settings settings);
  ~NameResolver();  // cancels what is still pending
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Looks `host` up (IPv4 and IPv6). `done` runs exactly once: with the addresses, with the
  // failure ("lookup <host>: no such host"), with "lookup <host>: i/o timeout" at the
  // deadline, or with "lookup <host>: operation was canceled". It runs on the resolver's
  // thread (on the canceller's for a cancel) and must not block.
  Lookup start(std::string host, Clock::time_point deadline, Done done);

  // The blocking form: returns at the latest at the deadline, and at once when `stop` is
  // requested.
  Result<Addresses> lookup(const std::string& host, Clock::time_point deadline, std::stop_token stop = {});

  // Lookups whose channel is still open (tests: a cancelled lookup lets go of its sockets).
  std::size_t openChannels() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide resolver over the system's configuration; never destroyed.
NameResolver& systemResolver();

// Error codes of lookups that gave up (Error::is).
inline constexpr const char* kLookupTimeout = "lookup_timeout";
inline constexpr const char* kLookupCanceled = "lookup_canceled";

// The coroutine form: completes on the caller's executor, at the latest at the deadline, and
// at once when `cancel` fires. `resolver` must outlive the lookup.
asio::awaitable<Result<NameResolver::Addresses>> lookupAsync(NameResolver& resolver, std::string host,
                                                             NameResolver::Clock::time_point deadline,
                                                             Signal* cancel = nullptr);

}  // namespace vdft::platform
