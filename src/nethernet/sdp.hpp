// The session descriptions of a NetherNet join: the player's offer and the server's answer.
// Parsing keeps the body (line feeds only) so the rewrite can change only the addresses.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "nethernet/limits.hpp"

namespace vdft::nethernet {

using UdpAddr = asio::ip::udp::endpoint;
using AllowFunc = std::function<bool(const asio::ip::address&)>;

// An IPv4-mapped IPv6 address is treated as the IPv4 address it carries.
asio::ip::address normalizeIp(const asio::ip::address& ip);
// True when the address has an IPv4 form.
bool hasIPv4Form(const asio::ip::address& ip);
// Parses a bare IPv4 or IPv6 address (no zone); the result is normalized.
std::optional<asio::ip::address> parseIp(std::string_view text);
// "ip:port", IPv6 in brackets.
std::string addrText(const UdpAddr& a);

struct Sdp {
  // The body with every CRLF turned into LF; its lines are read in place (a body of 262,144
  // line feeds must not become as many strings).
  std::string text;
  std::string ufrag;
  std::string password;
  std::vector<UdpAddr> candidates;

  // The body with our single host candidate at `addr` in place of every address. A result
  // that outgrows the body limit is cut soon after it passes it (callers refuse it anyway).
  std::string rewrite(const UdpAddr& addr) const;
  // The server candidate to send the player's datagrams to.
  Result<UdpAddr> backendCandidate(const asio::ip::address& backendIp, const AllowFunc& allow) const;
};

Result<Sdp> parseSDP(std::string_view body);

}  // namespace vdft::nethernet
