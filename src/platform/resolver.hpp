// Name resolution that never blocks a caller past its deadline or its stop: c-ares on one
// thread of its own, over one long-lived channel (made again when resolv.conf changes).
// Lookups run side by side (a silent name server holds up only the lookups that ask it),
// concurrent lookups of one name under one configuration share one pair of queries (A and
// AAAA, asked separately; a "no such domain" on either ends both), and each caller gives up at
// its own deadline, with whatever addresses have arrived by then, or at once on its cancel. The
// hosts file answers before any name server is asked. Lookups of a local target may go on to
// the system's resolver for names the name servers do not know or do not answer in time.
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

  // Where a name the name servers cannot answer (they do not know it, fail or never answer)
  // is looked for next.
  enum class Fallback {
    none,    // nowhere: the servers' answer is the answer (control hosts, the relay)
    system,  // the system's resolver (getaddrinfo), straight away for ".local" names: mDNS,
             // LLMNR, NetBIOS and nsswitch's other sources know names of the local network
  };

  struct Settings {
    // Name servers as c-ares takes them ("127.0.0.1:5353,10.0.0.1"); empty: the system's.
    std::string servers;
    // One try of one server, and the tries of each. c-ares does not read resolv.conf's
    // "timeout:" and "attempts:", so these are always set: with a silent first server the
    // second is asked after one second, well inside the shortest lookup limit (5 s). A
    // Fallback::system lookup that has nothing after one try (or half its time, if shorter)
    // asks the system's resolver as well: c-ares' own give-up (1 + 2 + 4 s) comes after it.
    std::chrono::milliseconds tryTimeout{1000};
    int tries = 3;
    // Once one family's addresses are in, how long the other family is waited for (its
    // server may never answer it); a caller's deadline comes first.
    std::chrono::milliseconds otherFamilyWait{1000};
    // The configuration files; empty: the system's. resolv.conf is not read on Windows
    // unless named: the channel then takes the adapters' settings, read again at most every
    // `windowsConfigAge`.
    std::string resolvConf;
    std::string hostsFile;
    // How often the files' modification times are looked at, at most.
    std::chrono::milliseconds configCheck{3000};
    std::chrono::milliseconds windowsConfigAge{30000};
    // The system's resolver for Fallback::system (blocking; a failure's message is the
    // reason alone); empty: getaddrinfo. At most `systemThreads` calls run for callers that
    // still wait; calls whose callers all left (a hanging getaddrinfo cannot be stopped) do
    // not count, up to `systemThreadCeiling` threads in all, past which new names wait in line.
    std::function<Result<Addresses>(const std::string& host)> systemLookup;
    int systemThreads = 8;
    int systemThreadCeiling = 64;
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

  // Looks `host` up (IPv4 and IPv6). `done` runs exactly once: with the addresses (most
  // preferred first, see address_order.hpp), with the failure ("lookup <host>: no such
  // host", "…: server misbehaving"), with "lookup <host>: i/o
  // timeout" at the deadline when no address has arrived, or with "lookup <host>: operation
  // was canceled". It runs on the resolver's thread (on the canceller's for a cancel) and
  // must not block.
  Lookup start(std::string host, Clock::time_point deadline, Done done, Fallback fallback = Fallback::none);

  // The blocking form: returns at the latest at the deadline, and at once when `stop` is
  // requested.
  Result<Addresses> lookup(const std::string& host, Clock::time_point deadline, std::stop_token stop = {},
                           Fallback fallback = Fallback::none);

  // For tests: what the resolver has done so far.
  struct Stats {
    std::size_t channelsMade = 0;  // c-ares channels (one, until the configuration changes)
    std::size_t hostsLoads = 0;    // times the hosts file was read
    std::size_t queries = 0;       // name-server queries sent (one per name and family)
    std::size_t systemLookups = 0; // calls of the system's resolver
  };
  Stats stats() const;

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
                                                             Signal* cancel = nullptr,
                                                             NameResolver::Fallback fallback = NameResolver::Fallback::none);

}  // namespace vdft::platform
