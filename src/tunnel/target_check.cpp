#include "tunnel/target_check.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/format.hpp"
#include "tunnel/net.hpp"

namespace vdft::tunnel {

using asio::ip::address;

address unmapIP(const address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

bool isMetadataIP(const address& raw) {
  address ip = unmapIP(raw);
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return (b[0] == 169 && b[1] == 254 && b[2] == 169 && b[3] == 254) ||
           (b[0] == 100 && b[1] == 100 && b[2] == 100 && b[3] == 200);
  }
  static const auto ec2 = asio::ip::make_address_v6("fd00:ec2::254").to_bytes();  // checked per datagram
  return ip.to_v6().to_bytes() == ec2;
}

bool isAllowedLocalIP(const address& raw) {
  if (isMetadataIP(raw)) return false;
  address ip = unmapIP(raw);
  if (ip.is_loopback()) return true;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 10) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;
    return false;
  }
  auto v6 = ip.to_v6();
  if (v6.is_link_local()) return false;
  auto b = v6.to_bytes();
  return b[0] == 0xfc || b[0] == 0xfd;
}

std::optional<asio::ip::address_v4> parseIPv4Text(std::string_view s) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  std::size_t i = 0;
  for (;;) {
    if (count == 4) return std::nullopt;
    std::uint64_t value = 0;
    unsigned base = 10;
    bool digits = false;
    if (i < s.size() && s[i] == '0') {
      ++i;
      base = 8;
      digits = true;  // the zero itself
      if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        ++i;
        base = 16;
        digits = false;  // "0x" needs a digit of its own
      }
    }
    for (; i < s.size(); ++i) {
      char c = s[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else break;
      if (d >= base) return std::nullopt;  // 8 or 9 in an octal part
      value = value * base + d;
      if (value > 0xFFFFFFFFu) return std::nullopt;
      digits = true;
    }
    if (!digits) return std::nullopt;
    parts[count++] = value;
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  // Every part but the last is one byte; the last fills the bytes that remain.
  std::uint32_t bits = 0;
  for (std::size_t k = 0; k + 1 < count; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    bits |= static_cast<std::uint32_t>(parts[k]) << (24 - 8 * k);
  }
  std::uint64_t lastMax = 0xFFFFFFFFu >> (8 * (count - 1));
  if (parts[count - 1] > lastMax) return std::nullopt;
  bits |= static_cast<std::uint32_t>(parts[count - 1]);
  return asio::ip::address_v4(bits);
}

std::optional<AddressText> parseAddressText(std::string_view text) {
  std::string_view addr = text;
  bool zoned = false;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return std::nullopt;
    addr = text.substr(0, pct);
    zoned = true;
  }
  if (addr.find(':') != std::string_view::npos) {
    std::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(addr), ec);
    if (ec) return std::nullopt;
    return AddressText{address(v6), zoned};
  }
  if (zoned) return std::nullopt;  // a zone scopes IPv6 addresses only
  if (auto v4 = parseIPv4Text(addr)) return AddressText{address(*v4), false};
  return std::nullopt;
}

Error refusedAddressError(std::string_view text) {
  return Error(fmt::format("local host must resolve to loopback or a private/CGNAT address, got {}", goQuote(text)),
               std::string(kTargetRefused));
}

Status checkLocalTarget(const address& ip) {
  if (!isAllowedLocalIP(ip)) return fail(refusedAddressError(ip.to_string()));
  return {};
}

asio::awaitable<Result<asio::ip::tcp::socket>> dialLocalTCP(address ip, int port,
                                                            std::chrono::steady_clock::duration timeout) {
  if (auto st = checkLocalTarget(ip); !st) co_return fail(st.error());
  auto portNum = portNumber(port);
  if (!portNum) {
    co_return fail(fmt::format("dial tcp {}: {}", joinHostPort(ip.to_string(), port), portNum.error().message()));
  }
  co_return co_await dialTcpEndpoint(asio::ip::tcp::endpoint(ip, *portNum), timeout);
}

Status connectLocalUDP(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& target, std::error_code& ec) {
  ec.clear();
  if (auto st = checkLocalTarget(target.address()); !st) return st;
  if (!s.is_open()) s.open(target.protocol(), ec);
  if (!ec) s.connect(target, ec);
  return {};
}

}  // namespace vdft::tunnel
