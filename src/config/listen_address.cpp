#include "config/listen_address.hpp"

#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace vdft::config {

namespace {

constexpr std::string_view kExpected = "expected off or HOST:PORT (for example 127.0.0.1:9464)";

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four decimal octets, none with a leading zero: "010" means 8 to some readers and 10 to
// others, so it is refused rather than guessed.
bool strictIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view octet = s.substr(0, dot);
    if (!allDigits(octet) || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    if (std::stoi(std::string(octet)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// As with the octets, "0080" is refused rather than read as 80.
Result<int> parsePort(std::string_view p) {
  if (p.size() > 1 && p[0] == '0' && allDigits(p)) {
    return fail(Error(fmt::format("port must not have a leading zero, got {}", goQuote(p))));
  }
  if (!allDigits(p) || p.size() > 5 || std::stoi(std::string(p)) < 1 || std::stoi(std::string(p)) > 65535) {
    return fail(Error(fmt::format("port must be a number from 1 to 65535, got {}", goQuote(p))));
  }
  return std::stoi(std::string(p));
}

}  // namespace

std::string ListenAddress::text() const { return ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port); }

Result<std::optional<ListenAddress>> parseMetricsAddress(std::string_view raw) {
  const std::string text = trim(raw);
  const std::string lower = toLower(text);
  for (const char* off : {"", "off", "0", "n", "no", "false", "disable", "disabled"}) {
    if (lower == off) return std::optional<ListenAddress>();
  }

  ListenAddress a;
  std::string_view hostPart, portPart;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail(Error(fmt::format("{}, got {}", kExpected, goQuote(raw))));
    }
    hostPart = std::string_view(text).substr(1, close - 1);
    portPart = std::string_view(text).substr(close + 2);
    std::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(hostPart), ec);
    if (ec || hostPart.find('%') != std::string_view::npos) {
      return fail(Error(fmt::format("not an IPv6 address: {}", goQuote(hostPart))));
    }
    a.host = v6.to_string();
    a.ipv6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return fail(Error(fmt::format("{}, got {}", kExpected, goQuote(raw))));
    if (text.find(':') != colon) {
      return fail(Error(fmt::format("an IPv6 address must be in brackets, as in [::1]:9464, got {}", goQuote(raw))));
    }
    hostPart = std::string_view(text).substr(0, colon);
    portPart = std::string_view(text).substr(colon + 1);
    if (equalFold(hostPart, "localhost")) {
      a.host = "127.0.0.1";
    } else if (strictIPv4(hostPart)) {
      a.host = std::string(hostPart);
    } else {
      return fail(Error(fmt::format("host must be an IPv4 address, an IPv6 address in brackets or localhost, got {}",
                                    goQuote(hostPart))));
    }
  }
  auto port = parsePort(portPart);
  if (!port) return fail(port.error());
  a.port = *port;
  a.setting = !a.ipv6 && equalFold(hostPart, "localhost") ? fmt::format("localhost:{}", a.port) : a.text();
  return std::optional<ListenAddress>(std::move(a));
}

}  // namespace vdft::config
