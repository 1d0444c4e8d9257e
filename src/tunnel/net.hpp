// Small socket helpers shared by the worker and the local dialer: host:port text, dialling
// with a time limit, and error texts in the form the product logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/signal.hpp"

#include "platform/resolver.hpp"

namespace vdft::tunnel {

// Name resolution as a coroutine: it answers at the latest at `deadline`, and at once when
// `cancel` (may be null) fires, so a slow name server never holds a tunnel past its limits.
using LookupFn = std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(
    const std::string& host, std::chrono::steady_clock::time_point deadline, Signal* cancel)>;
// The process's resolver (platform::systemResolver): name servers and the hosts file, for
// relay nodes. Errors read "lookup <host>: <cause>".
asio::awaitable<Result<std::vector<asio::ip::address>>> systemLookup(std::string host,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     Signal* cancel = nullptr);
// The same for a local target: names the name servers do not know, and ".local" names, go
// on to the system's own resolver (mDNS, LLMNR, NetBIOS, nsswitch).
asio::awaitable<Result<std::vector<asio::ip::address>>> localTargetLookup(std::string host,
                                                                          std::chrono::steady_clock::time_point deadline,
                                                                          Signal* cancel = nullptr);
// Lookups through a resolver of one's own (a chosen name server).
LookupFn lookupThrough(std::shared_ptr<platform::NameResolver> resolver,
                       platform::NameResolver::Fallback fallback = platform::NameResolver::Fallback::none);

// The code of a dial (or a worker's hello) given up because its cancel fired ("dial tcp
// <addr>: operation was canceled").
inline constexpr const char* kOperationCanceled = "operation_canceled";

// Completion condition for asio::async_write: everything, each system call taking as much as
// the buffers hold. Asio's own transfer_all hands the kernel at most 64 KiB per call, so a
// batched write of a megabyte would cost sixteen.
struct TransferAllAtOnce {
  std::size_t operator()(const std::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// Whether `n` can be a port number (0 to 65535).
constexpr bool isPortNumber(std::int64_t n) { return n >= 0 && n <= 65535; }
// `n` as a socket takes it; a number outside 0..65535 is refused ("invalid port %d") rather
// than cut to 16 bits, which would reach another port (65616 is 80).
Result<unsigned short> portNumber(std::int64_t n);

// host ":" port, with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, int port);

// "i/o timeout" for deadlines, otherwise the system's text.
std::string netErrorText(const std::error_code& ec);

// Connects to host:port within `timeout`, which includes looking a host name up (through
// `lookup`, the system's resolver when empty). When `cancel` fires the dial gives up at
// once; a caller that passes one runs on a strand. Errors read "dial tcp <addr>: <cause>".
asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(std::string host, int port,
                                                       std::chrono::steady_clock::duration timeout,
                                                       LookupFn lookup = {}, Signal* cancel = nullptr);
// The same for one endpoint, with no name lookup.
asio::awaitable<Result<asio::ip::tcp::socket>> dialTcpEndpoint(asio::ip::tcp::endpoint ep,
                                                               std::chrono::steady_clock::duration timeout,
                                                               Signal* cancel = nullptr);

// Sets keep-alive with the given idle period and probe interval on a TCP socket.
void setKeepAlive(asio::ip::tcp::socket& s, std::chrono::seconds period);

// Limits how long sent data may stay unacknowledged before the kernel drops the connection
// (TCP_USER_TIMEOUT, TCP_MAXRT on Windows). Where the system refuses it, the system's own
// retransmission limit stays, and the process log says so once per process.
void setUserTimeout(asio::ip::tcp::socket& s, std::chrono::milliseconds limit);
// The limit the kernel reports for the socket.
Result<std::chrono::milliseconds> userTimeout(const asio::ip::tcp::socket& s);

}  // namespace vdft::tunnel
