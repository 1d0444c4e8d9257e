// Where tunnel traffic is delivered locally: the user's host text normalised (and refused
// when it names no allowed target), name lookup, and discovery of the local service. Every
// address it hands out or connects to passes the allow-list of target_check.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "tunnel/net.hpp"
#include "tunnel/target_check.hpp"

namespace vdft::tunnel {

struct DialerTiming {
  std::chrono::milliseconds probeTimeout{300};   // per discovery candidate
  std::chrono::milliseconds failedWindow{5000};  // no rediscovery after one that found nothing
  std::chrono::milliseconds resolveTtl{30000};   // cache of a looked-up host name
  std::chrono::milliseconds defaultDialTimeout{5000};
  // A lookup of the named host for a UDP target, which has no dial to bound it: as long as a
  // TCP dial may take, lookup included.
  std::chrono::milliseconds lookupTimeout{5000};
};

// The machine's interface addresses, in the system's order.
using InterfacesFn = std::function<std::vector<asio::ip::address>()>;

bool validLocalHostname(std::string_view name);
// The normalised host ("" = discover) or the error that refuses it.
Result<std::string> normalizePreferred(std::string_view text);
Status validateLocalHost(std::string_view text);
// Candidate private IPv4 addresses from the interface list (system list when none given).
std::vector<std::string> localIPv4s(const InterfacesFn& interfaces = {});
std::vector<asio::ip::address> systemInterfaces();

// Name lookups (`LookupFn`; when none is given, `localTargetLookup`: the name servers and the
// hosts file, then the system's own resolver for names they do not know) are bounded: a
// dial's lookup by the dial's own time limit, a probe's and a UDP target's by
// `DialerTiming::lookupTimeout`.
class LocalDialer {
 public:
  explicit LocalDialer(std::string_view host, LookupFn lookup = {}, InterfacesFn interfaces = {},
                       DialerTiming timing = {});

  std::string preferred() const;
  std::string host() const;
  bool matchesPreferred(std::string_view host) const;

  // Coroutine operations (any executor; the dialer's state is under its own lock). A fired
  // `cancel` (may be null; its caller runs on a strand) ends the lookup or connect under way.
  asio::awaitable<Result<asio::ip::tcp::socket>> dialTCP(int port, std::chrono::steady_clock::duration timeout,
                                                         Signal* cancel = nullptr);
  // The probe's time limit is the connect's alone: a name is looked up first, within
  // `DialerTiming::lookupTimeout` (the 30 s cache normally answers it).
  asio::awaitable<bool> probeTCP(int port);
  asio::awaitable<Result<asio::ip::udp::endpoint>> udpAddr(int port, Signal* cancel = nullptr);
  // udpAddr's answer when it needs no name lookup and no discovery probe (a literal, a fresh
  // cache entry, a discovered address, the fallback after a failed discovery, or a refusal);
  // nullopt when only udpAddr can tell.
  std::optional<Result<asio::ip::udp::endpoint>> udpAddrNow(int port);
  asio::awaitable<void> ensureResolved(int port, Signal* cancel = nullptr);

  // The blocking form for control-plane threads (runs on the tunnel runtime; never call it
  // from inside a coroutine). A requested `stop` ends a lookup or discovery under way at once.
  Result<asio::ip::udp::endpoint> udpAddrSync(int port, std::stop_token stop = {});

 private:
  using Clock = std::chrono::steady_clock;
  struct Found {
    std::string address;
    std::optional<asio::ip::tcp::socket> conn;  // the discovery connection (dial only)
    Error err;
    bool ok = false;
  };
  asio::awaitable<Result<std::string>> resolvePreferred(Clock::time_point deadline, Signal* cancel = nullptr);
  Result<asio::ip::udp::endpoint> endpointFor(const std::string& text, int port) const;
  asio::awaitable<Result<std::string>> resolve(int port, Signal* cancel);
  // `lookupBy`: the bound of a name lookup of its own; none: the lookup counts in `timeout`.
  asio::awaitable<Result<asio::ip::tcp::socket>> dial(int port, Clock::duration timeout,
                                                      std::optional<Clock::time_point> lookupBy, Signal* cancel);
  asio::awaitable<Found> discover(int port, bool keepConn, Signal* cancel);
  void maybeClearFailedLocked();
  void notePreferredFailure(const std::string& address);
  void notePreferredSuccess(const std::string& address);
  void storeDiscoveredLocked(const std::string& candidate, int port);

  mutable std::mutex mu_;
  std::string preferred_;
  std::optional<Error> preferredErr_;
  std::string resolved_;
  Clock::time_point resolvedAt_{};
  int resolvedFails_ = 0;
  bool failed_ = false;
  bool logged_ = false;
  Clock::time_point lastFailedAt_{};
  LookupFn lookupIP_;
  InterfacesFn interfaces_;
  DialerTiming timing_;
};

// ensureResolved without waiting for it: the daemon's warm-up when it makes a session. It
// gives up at once when either token is stopped (the session's stop, the start's abandon).
void ensureResolvedInBackground(std::shared_ptr<LocalDialer> dialer, int port, std::stop_token stop = {},
                                std::stop_token abandon = {});

// The host a possibly absent dialer reports ("127.0.0.1" for none).
std::string dialerHost(const LocalDialer* d);

}  // namespace vdft::tunnel
