#include "tunnel/local_dialer.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "base/format.hpp"
#include "base/log.hpp"
#include "tunnel/net.hpp"
#include "tunnel/target_check.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/use_tuple.hpp"

namespace vdft::tunnel {

using asio::ip::address;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// The texts the dialer stores to connect to are addresses in their canonical form; this reads
// them back (and only them: it never takes a name for an address).
std::optional<address> storedAddress(std::string_view text) {
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

// Every connection the dialer makes: the stored address, through the target check.
asio::awaitable<Result<tcp::socket>> connectStored(std::string text, int port,
                                                   std::chrono::steady_clock::duration timeout, Signal* cancel) {
  auto ip = storedAddress(text);
  if (!ip) co_return fail(refusedAddressError(text));
  co_return co_await dialLocalTCP(*ip, port, timeout, cancel);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool validLocalHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.find_first_of(" /\\:@[]") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) {
      // A top label is never all-numeric (RFC 1123), so such text is no host name but a
      // mistyped address ("10.0.0.300"): refused here rather than failing later at lookup.
      return part.find_first_not_of("0123456789") != std::string_view::npos;
    }
    start = dot + 1;
  }
}

Result<std::string> normalizePreferred(std::string_view input) {
  std::string text = trimSpace(input);
  if (text.empty()) return std::string();
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (lowerAscii(text) == "localhost") return std::string("127.0.0.1");
  // An address is recognised in every spelling the system resolver takes for one, and with
  // the final dot a name may carry: "169.254.169.254." or "2852039166" must meet the
  // allow-list here rather than pass as names and come back from a lookup as addresses.
  std::string_view core = text;
  if (core.size() > 1 && core.back() == '.') core.remove_suffix(1);
  if (auto a = parseAddressText(core)) {
    if (!isAllowedLocalIP(a->ip)) return fail(refusedAddressError(text));
    // A zoned text is no literal to connect to (a zone scopes link-local addresses, which are
    // never allowed), nor a name: the name path below refuses it as such.
    if (!a->zoned) return unmapIP(a->ip).to_string();
  }
  std::string name = lowerAscii(text);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!validLocalHostname(name))
    return fail(fmt::format("local host must be localhost, a private/CGNAT IP, or a valid local hostname, got {}",
                            goQuote(name)));
  return name;
}

Status validateLocalHost(std::string_view text) {
  auto r = normalizePreferred(text);
  if (!r) return fail(r.error());
  return {};
}

#ifdef _WIN32
std::vector<address> systemInterfaces() {
  std::vector<address> out;
  // The adapters' unicast IPv4 addresses, in the system's order; the list's size is asked
  // for again when it grew between the two calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    }
  }
  return out;
}
#else
std::vector<address> systemInterfaces() {
  std::vector<address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    out.emplace_back(asio::ip::address_v4(b));
  }
  ::freeifaddrs(list);
  return out;
}
#endif

std::vector<std::string> localIPv4s(const InterfacesFn& interfaces) {
  std::vector<address> addrs = interfaces ? interfaces() : systemInterfaces();
  std::vector<std::string> out;
  for (const auto& raw : addrs) {
    address ip = unmapIP(raw);
    if (!ip.is_v4()) continue;
    auto v4 = ip.to_v4();
    auto b = v4.to_bytes();
    if (v4.is_loopback() || v4.is_unspecified() || v4.is_multicast() || (b[0] == 169 && b[1] == 254)) continue;
    if (!isAllowedLocalIP(ip)) continue;
    std::string s = v4.to_string();
    if (s == "127.0.0.1" || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

std::string dialerHost(const LocalDialer* d) { return d ? d->host() : std::string("127.0.0.1"); }

LocalDialer::LocalDialer(std::string_view host, LookupFn lookup, InterfacesFn interfaces, DialerTiming timing)
    : lookupIP_(std::move(lookup)), interfaces_(std::move(interfaces)), timing_(timing) {
  auto r = normalizePreferred(host);
  if (r) preferred_ = *r;
  else preferredErr_ = r.error();
}

std::string LocalDialer::preferred() const {
  std::lock_guard lock(mu_);
  return preferred_;
}

std::string LocalDialer::host() const {
  std::lock_guard lock(mu_);
  if (!preferred_.empty()) return preferred_;
  if (!resolved_.empty()) return resolved_;
  return "127.0.0.1";
}

bool LocalDialer::matchesPreferred(std::string_view host) const {
  auto r = normalizePreferred(host);
  if (!r) return false;
  std::lock_guard lock(mu_);
  return *r == preferred_;
}

void LocalDialer::maybeClearFailedLocked() {
  if (failed_ && Clock::now() - lastFailedAt_ >= timing_.failedWindow) {
    failed_ = false;
    lastFailedAt_ = Clock::now();
  }
}

void LocalDialer::notePreferredFailure(const std::string& address) {
  std::lock_guard lock(mu_);
  if (address != resolved_) return;
  if (++resolvedFails_ > 2) {
    resolved_.clear();
    resolvedAt_ = {};
    resolvedFails_ = 0;
  }
}

void LocalDialer::notePreferredSuccess(const std::string& address) {
  std::lock_guard lock(mu_);
  if (address == resolved_) resolvedFails_ = 0;
}

asio::awaitable<Result<std::string>> LocalDialer::resolvePreferred(Clock::time_point deadline, Signal* cancel) {
  std::string preferred, resolved;
  std::optional<Error> perr;
  Clock::time_point at;
  LookupFn lookup;
  {
    std::lock_guard lock(mu_);
    preferred = preferred_;
    perr = preferredErr_;
    resolved = resolved_;
    at = resolvedAt_;
    lookup = lookupIP_;
  }
  if (perr) co_return fail(*perr);
  if (preferred.empty()) co_return fail("no explicit local target");
  if (storedAddress(preferred)) co_return preferred;
  if (!resolved.empty() && Clock::now() - at < timing_.resolveTtl) co_return resolved;
  // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
  Result<std::vector<address>> addrs = fail("no lookup");
  if (lookup) addrs = co_await lookup(preferred, deadline, cancel);
  else addrs = co_await localTargetLookup(preferred, deadline, cancel);
  if (!addrs) co_return fail(Error::withCause(fmt::format("resolve local target {}: {}", goQuote(preferred),
                                                          addrs.error().message()), addrs.error()));
  for (const auto& ip : *addrs) {
    if (!isAllowedLocalIP(ip)) continue;
    std::string text = unmapIP(ip).to_string();
    std::lock_guard lock(mu_);
    resolved_ = text;
    resolvedAt_ = Clock::now();
    resolvedFails_ = 0;
    co_return text;
  }
  co_return fail(fmt::format("local target {} did not resolve to a loopback or private/CGNAT address",
                             goQuote(preferred)));
}

void LocalDialer::storeDiscoveredLocked(const std::string& candidate, int port) {
  resolved_ = candidate;
  resolvedFails_ = 0;
  failed_ = false;
  if (candidate != "127.0.0.1" && !logged_) {
    logf("local service not on localhost; using {}:{}", candidate, port);
    logged_ = true;
  }
}

asio::awaitable<LocalDialer::Found> LocalDialer::discover(int port, bool keepConn, Signal* cancel) {
  std::vector<std::string> candidates{"127.0.0.1"};
  for (auto& s : localIPv4s(interfaces_)) candidates.push_back(s);
  Found found;
  found.err = Error("no local candidates");
  for (const auto& c : candidates) {
    auto conn = co_await connectStored(c, port, timing_.probeTimeout, cancel);
    if (!conn) {
      if (cancel != nullptr && cancel->fired()) {
        found.err = conn.error();
        co_return found;
      }
      found.err = conn.error();
      continue;
    }
    found.ok = true;
    found.address = c;
    if (keepConn) found.conn.emplace(std::move(*conn));
    else {
      std::error_code ec;
      conn->close(ec);
    }
    co_return found;
  }
  co_return found;
}

asio::awaitable<Result<tcp::socket>> LocalDialer::dialTCP(int port, std::chrono::steady_clock::duration timeout,
                                                          Signal* cancel) {
  if (timeout <= std::chrono::steady_clock::duration::zero()) timeout = timing_.defaultDialTimeout;
  co_return co_await dial(port, timeout, std::nullopt, cancel);
}

asio::awaitable<Result<tcp::socket>> LocalDialer::dial(int port, Clock::duration timeout,
                                                       std::optional<Clock::time_point> lookupBy, Signal* cancel) {
  std::string preferred, resolved;
  std::optional<Error> perr;
  bool failed;
  {
    std::lock_guard lock(mu_);
    maybeClearFailedLocked();
    preferred = preferred_;
    perr = preferredErr_;
    resolved = resolved_;
    failed = failed_;
  }
  if (perr) co_return fail(*perr);

  if (!preferred.empty()) {
    // Without a bound of its own the lookup counts in the dial's time limit.
    const auto deadline = lookupBy.value_or(Clock::now() + timeout);
    auto addr = co_await resolvePreferred(deadline, cancel);
    if (!addr) co_return fail(addr.error());
    const auto connectFor = lookupBy ? timeout : std::max(Clock::duration::zero(), deadline - Clock::now());
    auto conn = co_await connectStored(*addr, port, connectFor, cancel);
    if (!conn) {
      if (!storedAddress(preferred)) notePreferredFailure(*addr);
      co_return fail(conn.error());
    }
    notePreferredSuccess(*addr);
    co_return std::move(*conn);
  }

  if (!resolved.empty()) {
    auto conn = co_await connectStored(resolved, port, timeout, cancel);
    if (conn) {
      std::lock_guard lock(mu_);
      if (resolved_ == resolved) resolvedFails_ = 0;
      co_return std::move(*conn);
    }
    bool clearedHere = false;
    bool stillSet;
    {
      std::lock_guard lock(mu_);
      if (resolved_ == resolved) {
        if (++resolvedFails_ > 2) {
          resolved_.clear();
          resolvedFails_ = 0;
          failed_ = false;
          clearedHere = true;
        }
      }
      stillSet = !resolved_.empty();
    }
    if (stillSet || !clearedHere || (cancel != nullptr && cancel->fired())) co_return fail(conn.error());
    logf("local host {}:{} unreachable; rediscovering", resolved, port);
  } else if (failed) {
    co_return co_await connectStored("127.0.0.1", port, timeout, cancel);
  }

  Found found = co_await discover(port, true, cancel);
  if (found.ok) {
    std::string other;
    {
      std::lock_guard lock(mu_);
      if (!resolved_.empty() && resolved_ != found.address) other = resolved_;
      else if (resolved_.empty()) storeDiscoveredLocked(found.address, port);
    }
    if (!other.empty()) {
      std::error_code ec;
      found.conn->close(ec);
      co_return co_await connectStored(other, port, timeout, cancel);
    }
    co_return std::move(*found.conn);
  }
  if (cancel != nullptr && cancel->fired()) co_return fail(found.err);  // found nothing only for lack of time
  {
    std::lock_guard lock(mu_);
    if (resolved_.empty()) {
      failed_ = true;
      lastFailedAt_ = Clock::now();
    }
  }
  co_return fail(found.err);
}

asio::awaitable<bool> LocalDialer::probeTCP(int port) {
  if (port < 1) co_return false;
  auto conn = co_await dial(port, timing_.probeTimeout, Clock::now() + timing_.lookupTimeout, nullptr);
  if (!conn) co_return false;
  std::error_code ec;
  conn->close(ec);
  co_return true;
}

asio::awaitable<Result<std::string>> LocalDialer::resolve(int port, Signal* cancel) {
  {
    std::unique_lock lock(mu_);
    maybeClearFailedLocked();
    if (!preferred_.empty() || preferredErr_) {
      lock.unlock();
      co_return co_await resolvePreferred(Clock::now() + timing_.lookupTimeout, cancel);
    }
    if (!resolved_.empty()) co_return resolved_;
    if (failed_) co_return fail(fmt::format("nothing listening on local port {}", port));
  }
  Found found = co_await discover(port, false, cancel);
  if (cancel != nullptr && cancel->fired() && !found.ok) co_return fail(found.err);
  std::lock_guard lock(mu_);
  if (found.ok) {
    if (resolved_.empty()) storeDiscoveredLocked(found.address, port);
    co_return resolved_;
  }
  if (resolved_.empty()) {
    failed_ = true;
    lastFailedAt_ = Clock::now();
  }
  co_return fail(found.err);
}

Result<udp::endpoint> LocalDialer::endpointFor(const std::string& text, int port) const {
  auto ip = storedAddress(text);
  if (!ip || !isAllowedLocalIP(*ip))
    return fail(fmt::format("local target resolved to an unsafe address: {}", goQuote(text)));
  auto portNum = portNumber(port);
  if (!portNum) return fail(portNum.error());
  return udp::endpoint(unmapIP(*ip), *portNum);
}

asio::awaitable<Result<udp::endpoint>> LocalDialer::udpAddr(int port, Signal* cancel) {
  auto r = co_await resolve(port, cancel);
  std::string text;
  if (!r) {
    bool named;
    {
      std::lock_guard lock(mu_);
      named = !preferred_.empty() || preferredErr_.has_value();
    }
    if (named) co_return fail(r.error());
    text = "127.0.0.1";
  } else {
    text = *r;
  }
  co_return endpointFor(text, port);
}

std::optional<Result<udp::endpoint>> LocalDialer::udpAddrNow(int port) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    maybeClearFailedLocked();
    if (preferredErr_) return Result<udp::endpoint>(fail(*preferredErr_));
    if (!preferred_.empty()) {
      if (storedAddress(preferred_)) text = preferred_;
      else if (!resolved_.empty() && Clock::now() - resolvedAt_ < timing_.resolveTtl) text = resolved_;
      else return std::nullopt;  // needs a lookup
    } else if (!resolved_.empty()) {
      text = resolved_;
    } else if (failed_) {
      text = "127.0.0.1";  // what udpAddr answers while discovery is suppressed
    } else {
      return std::nullopt;  // needs discovery
    }
  }
  return endpointFor(text, port);
}

asio::awaitable<void> LocalDialer::ensureResolved(int port, Signal* cancel) { (void)co_await resolve(port, cancel); }

void ensureResolvedInBackground(std::shared_ptr<LocalDialer> dialer, int port, std::stop_token stop,
                                std::stop_token abandon) {
  if (!dialer) return;
  struct Warmup {
    Signal cancel;
    std::optional<std::stop_callback<std::function<void()>>> onStop, onAbandon;
  };
  auto w = std::make_shared<Warmup>();
  w->onStop.emplace(stop, std::function<void()>([raw = w.get()] { raw->cancel.fire(); }));
  w->onAbandon.emplace(abandon, std::function<void()>([raw = w.get()] { raw->cancel.fire(); }));
  // The coroutine holds the dialer until its lookup or discovery, bounded by their own
  // limits or ended by the stop, is over.
  asio::co_spawn(ioContext(), [dialer = std::move(dialer), port, w] { return dialer->ensureResolved(port, &w->cancel); },
                 asio::detached);
}

Result<udp::endpoint> LocalDialer::udpAddrSync(int port, std::stop_token stop) {
  Signal cancel;  // outlives the lookup: this waits for it
  std::stop_callback onStop(stop, [&cancel] { cancel.fire(); });
  // On a strand: a cancel reaches the discovery probes' timers through their executor.
  return asio::co_spawn(asio::make_strand(ioContext()), udpAddr(port, &cancel), asio::use_future).get();
}

}  // namespace vdft::tunnel
