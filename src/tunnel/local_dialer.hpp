// Where tunnel traffic is delivered locally: the user's host text normalised (and refused
// when it names no allowed target), name lookup, and discovery of the local service. Every
// address it hands out or connects to passes the allow-list of target_check.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "tunnel/target_check.hpp"

namespace vdft::tunnel {

struct DialerTiming {
  std::chrono::milliseconds probeTimeout{300};   // per discovery candidate
  std::chrono::milliseconds failedWindow{5000};  // no rediscovery after one that found nothing
  std::chrono::milliseconds resolveTtl{30000};   // cache of a looked-up host name
  std::chrono::milliseconds defaultDialTimeout{5000};
};

// Name resolution as a coroutine, so a slow resolver never holds a tunnel I/O thread.
using LookupFn = std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(const std::string& host)>;
// The machine's interface addresses, in the system's order.
using InterfacesFn = std::function<std::vector<asio::ip::address>()>;

bool validLocalHostname(std::string_view name);
// The normalised host ("" = discover) or the error that refuses it.
Result<std::string> normalizePreferred(std::string_view text);
Status validateLocalHost(std::string_view text);
// Candidate private IPv4 addresses from the interface list (system list when none given).
std::vector<std::string> localIPv4s(const InterfacesFn& interfaces = {});
// The system resolver through Asio's asynchronous resolver (its lookups run on Asio's own
// resolver thread, never on the calling executor's threads).
asio::awaitable<Result<std::vector<asio::ip::address>>> systemLookup(std::string host);
std::vector<asio::ip::address> systemInterfaces();

class LocalDialer {
 public:
  explicit LocalDialer(std::string_view host, LookupFn lookup = {}, InterfacesFn interfaces = {},
                       DialerTiming timing = {});

  std::string preferred() const;
  std::string host() const;
  bool matchesPreferred(std::string_view host) const;

  // Coroutine operations (any executor; the dialer's state is under its own lock).
  asio::awaitable<Result<asio::ip::tcp::socket>> dialTCP(int port, std::chrono::steady_clock::duration timeout);
  asio::awaitable<bool> probeTCP(int port);
  asio::awaitable<Result<asio::ip::udp::endpoint>> udpAddr(int port);
  // udpAddr's answer when it needs no name lookup and no discovery probe (a literal, a fresh
  // cache entry, a discovered address, the fallback after a failed discovery, or a refusal);
  // nullopt when only udpAddr can tell.
  std::optional<Result<asio::ip::udp::endpoint>> udpAddrNow(int port);
  asio::awaitable<void> ensureResolved(int port);

  // Blocking forms for control-plane threads (run on the tunnel runtime; never call them
  // from inside a coroutine).
  void ensureResolvedSync(int port);
  Result<asio::ip::udp::endpoint> udpAddrSync(int port);

 private:
  using Clock = std::chrono::steady_clock;
  struct Found {
    std::string address;
    std::optional<asio::ip::tcp::socket> conn;  // the discovery connection (dial only)
    Error err;
    bool ok = false;
  };
  asio::awaitable<Result<std::string>> resolvePreferred();
  Result<asio::ip::udp::endpoint> endpointFor(const std::string& text, int port) const;
  asio::awaitable<Result<std::string>> resolve(int port);
  asio::awaitable<Found> discover(int port, bool keepConn);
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

// The host a possibly absent dialer reports ("127.0.0.1" for none).
std::string dialerHost(const LocalDialer* d);

}  // namespace vdft::tunnel
