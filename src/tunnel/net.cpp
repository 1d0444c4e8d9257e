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
#include "platform/socket_os.hpp"
#include "tunnel/use_tuple.hpp"
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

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

namespace {

// Tries each endpoint in turn until one connects or the deadline passes.
asio::awaitable<Result<tcp::socket>> connectAny(std::vector<tcp::endpoint> endpoints,
                                                std::chrono::steady_clock::time_point deadline, std::string addrText) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code last = asio::error::host_not_found;
  for (auto& ep : endpoints) {
    tcp::socket sock(ex);
    asio::steady_timer timer(ex, deadline);
    auto res = co_await (sock.async_connect(ep, useTuple) ||
                         timer.async_wait(useTuple));
    if (res.index() == 0) {
      auto [cec] = std::get<0>(res);
      if (!cec) co_return std::move(sock);
      last = cec;
    } else {
      last = asio::error::timed_out;
      break;
    }
  }
  co_return fail(fmt::format("dial tcp {}: {}", addrText, netErrorText(last)));
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialTcp(std::string host, int port,
                                             std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string addrText = joinHostPort(host, port);
  auto portNum = portNumber(port);
  if (!portNum) co_return fail(fmt::format("dial tcp {}: {}", addrText, portNum.error().message()));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<tcp::endpoint> endpoints;
  std::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, *portNum);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          useTuple);
    if (rec) co_return fail(fmt::format("dial tcp {}: lookup {}: {}", addrText, host, netErrorText(rec)));
    for (auto& r : results) endpoints.push_back(r.endpoint());
  }
  co_return co_await connectAny(std::move(endpoints), deadline, std::move(addrText));
}

asio::awaitable<Result<tcp::socket>> dialTcpEndpoint(tcp::endpoint ep,
                                                     std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<tcp::endpoint> endpoints(1, ep);
  std::string addrText = joinHostPort(ep.address().to_string(), ep.port());
  co_return co_await connectAny(std::move(endpoints), deadline, std::move(addrText));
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
