#include "tunnel/net.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "base/error_text.hpp"
#include "platform/resolver.hpp"
#include "platform/socket_os.hpp"
#include "tunnel/use_tuple.hpp"
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>
#include <vector>

namespace vdft::tunnel {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

Result<unsigned short> portNumber(std::int64_t n) {
  if (!isPortNumber(n)) return fail(fmt::format("invalid port {}", n));
  return static_cast<unsigned short>(n);
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string netErrorText(const std::error_code& ec) {
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) return "i/o timeout";
  if (ec == asio::error::eof) return "EOF";
  return errorCodeText(ec);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> systemLookup(std::string host,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     Signal* cancel) {
  co_return co_await platform::lookupAsync(platform::systemResolver(), std::move(host), deadline, cancel);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> localTargetLookup(std::string host,
                                                                          std::chrono::steady_clock::time_point deadline,
                                                                          Signal* cancel) {
  co_return co_await platform::lookupAsync(platform::systemResolver(), std::move(host), deadline, cancel,
                                           platform::NameResolver::Fallback::system);
}

LookupFn lookupThrough(std::shared_ptr<platform::NameResolver> resolver, platform::NameResolver::Fallback fallback) {
  return [resolver = std::move(resolver), fallback](const std::string& host,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    Signal* cancel) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    auto keep = resolver;  // the lambda may be gone before the lookup is
    co_return co_await platform::lookupAsync(*keep, host, deadline, cancel, fallback);
  };
}

namespace {

Error canceledDial(const std::string& addrText) {
  return Error(fmt::format("dial tcp {}: operation was canceled", addrText), kOperationCanceled);
}

// Tries each endpoint in turn until one connects, the deadline passes or `cancel` fires.
asio::awaitable<Result<tcp::socket>> connectAny(std::vector<tcp::endpoint> endpoints,
                                                std::chrono::steady_clock::time_point deadline, std::string addrText,
                                                Signal* cancel) {
  auto ex = co_await asio::this_coro::executor;
  if (cancel != nullptr && cancel->fired()) co_return fail(canceledDial(addrText));
  // One timer for the deadline; a cancel moves its expiry to now, which ends a wait in
  // progress and makes a later one complete at once.
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  std::uint64_t subscription = 0;
  if (cancel != nullptr) {
    subscription = cancel->subscribe([ex, timer] {
      asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    });
  }
  std::error_code last = asio::error::host_not_found;
  std::optional<tcp::socket> connected;
  for (auto& ep : endpoints) {
    tcp::socket sock(ex);
    auto res = co_await (sock.async_connect(ep, useTuple) || timer->async_wait(useTuple));
    if (res.index() == 0) {
      auto [cec] = std::get<0>(res);
      if (!cec) {
        connected.emplace(std::move(sock));
        break;
      }
      last = cec;
    } else {
      last = asio::error::timed_out;
      break;
    }
  }
  if (cancel != nullptr) cancel->unsubscribe(subscription);
  if (cancel != nullptr && cancel->fired()) co_return fail(canceledDial(addrText));
  if (connected) co_return std::move(*connected);
  co_return fail(fmt::format("dial tcp {}: {}", addrText, netErrorText(last)));
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialTcp(std::string host, int port, std::chrono::steady_clock::duration timeout,
                                             LookupFn lookup, Signal* cancel) {
  std::string addrText = joinHostPort(host, port);
  auto portNum = portNumber(port);
  if (!portNum) co_return fail(fmt::format("dial tcp {}: {}", addrText, portNum.error().message()));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (cancel != nullptr && cancel->fired()) co_return fail(canceledDial(addrText));
  std::vector<tcp::endpoint> endpoints;
  std::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, *portNum);
  } else {
    // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
    Result<std::vector<asio::ip::address>> addrs = fail("no lookup");
    if (lookup) addrs = co_await lookup(host, deadline, cancel);
    else addrs = co_await systemLookup(host, deadline, cancel);
    if (!addrs && cancel != nullptr && cancel->fired()) {
      co_return fail(Error::withCause(canceledDial(addrText).message(), addrs.error(), kOperationCanceled));
    }
    if (!addrs) co_return fail(Error::withCause(fmt::format("dial tcp {}: {}", addrText, addrs.error().message()),
                                                addrs.error()));
    for (const auto& a : *addrs) endpoints.emplace_back(a, *portNum);
  }
  co_return co_await connectAny(std::move(endpoints), deadline, std::move(addrText), cancel);
}

asio::awaitable<Result<tcp::socket>> dialTcpEndpoint(tcp::endpoint ep, std::chrono::steady_clock::duration timeout,
                                                     Signal* cancel) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<tcp::endpoint> endpoints(1, ep);
  std::string addrText = joinHostPort(ep.address().to_string(), ep.port());
  co_return co_await connectAny(std::move(endpoints), deadline, std::move(addrText), cancel);
}

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  std::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
#ifdef _WIN32
  // The idle time and the probe interval in one control, in milliseconds.
  tcp_keepalive ka{1, static_cast<ULONG>(period.count() * 1000), static_cast<ULONG>(period.count() * 1000)};
  DWORD bytes = 0;
  ::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &bytes, nullptr, nullptr);
#else
  int secs = static_cast<int>(period.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

void setUserTimeout(tcp::socket& s, std::chrono::milliseconds limit) {
  // Best effort: where the system refuses the option, its own retransmission limit stays.
  (void)platform::setUnacknowledgedLimit(static_cast<int>(s.native_handle()), limit);
}

Result<std::chrono::milliseconds> userTimeout(const tcp::socket& s) {
  std::chrono::milliseconds limit{0};
  if (int e = platform::unacknowledgedLimit(static_cast<int>(const_cast<tcp::socket&>(s).native_handle()), limit); e != 0)
    return fail(systemError("read the unacknowledged-data limit", e));
  return limit;
}

}  // namespace vdft::tunnel
