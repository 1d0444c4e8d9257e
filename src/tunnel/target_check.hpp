// The one rule for where tunnel traffic may be delivered on the local side, and the connects
// that apply it to the very address a socket is about to reach. Only loopback, RFC 1918,
// carrier-grade NAT (100.64.0.0/10) and IPv6 unique-local addresses pass; never cloud
// metadata, link-local, public, unspecified or multicast ones. The local dialer connects
// through here and the worker's UDP flow sockets too, whatever text named the target; the
// NetherNet bridge checks each address it connects or sends to against `checkLocalTarget`.
#pragma once

#include <chrono>
#include <optional>
#include <system_error>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"

namespace vdft::tunnel {

bool isMetadataIP(const asio::ip::address& ip);
bool isAllowedLocalIP(const asio::ip::address& ip);
// An IPv4-mapped IPv6 address as its IPv4 form; any other address unchanged.
asio::ip::address unmapIP(const asio::ip::address& ip);

// IPv4 text in every form the system resolver takes for an address (inet_aton's): one to
// four parts, each decimal, octal (leading "0") or hexadecimal ("0x"), the last part filling
// the bytes that remain ("2852039166", "169.254.43518", "0251.0376.0251.0376").
std::optional<asio::ip::address_v4> parseIPv4Text(std::string_view text);

struct AddressText {
  asio::ip::address ip;
  bool zoned = false;  // the text carried a "%zone" after an IPv6 address
};
// Text that names an address: IPv6 (with or without a zone) or IPv4 in any form above.
std::optional<AddressText> parseAddressText(std::string_view text);

// The code of the refusal below, so that callers can tell it from a connect failure.
inline constexpr std::string_view kTargetRefused = "local_target_refused";
// "local host must resolve to loopback or a private/CGNAT address, got %q".
Error refusedAddressError(std::string_view text);
// The refusal above, naming the address, when `ip` must not be reached.
Status checkLocalTarget(const asio::ip::address& ip);

// Connects to ip:port within `timeout` once `checkLocalTarget` lets it; for a refused address
// no socket is opened. Connect errors read "dial tcp <addr>: <cause>".
asio::awaitable<Result<asio::ip::tcp::socket>> dialLocalTCP(asio::ip::address ip, int port,
                                                            std::chrono::steady_clock::duration timeout);

// Connects a UDP socket (opened first when closed) to a local target once `checkLocalTarget`
// lets it; a refused target leaves the socket as it was. A socket error comes back in `ec`.
Status connectLocalUDP(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& target, std::error_code& ec);

}  // namespace vdft::tunnel
