// The `metrics` setting's value: "off", or the address the daemon's metrics and readiness
// endpoint listens on. Only literal addresses and "localhost" are taken: a listener bound
// through a name lookup could end up anywhere the resolver says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::config {

struct ListenAddress {
  std::string host;  // the address to bind, without brackets: "127.0.0.1", "::1"
  int port = 0;      // 1..65535
  bool ipv6 = false;
  // What the setting stores and shows: "127.0.0.1:9464", "[::1]:9464", "localhost:9464".
  std::string setting;

  // host:port as a listener reports it: "127.0.0.1:9464", "[::1]:9464".
  std::string text() const;
};

// The stored value of a switched-off endpoint.
inline constexpr std::string_view kMetricsOff = "off";

// Reads a `metrics` value: std::nullopt for "off" (and the other words that switch a key
// off), an address for "HOST:PORT" with an IPv4 address, an IPv6 address in brackets or
// "localhost" (which binds 127.0.0.1). Anything else is an error that says what is expected.
Result<std::optional<ListenAddress>> parseMetricsAddress(std::string_view text);

}  // namespace vdft::config
