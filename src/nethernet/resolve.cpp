// The relay's public UDP ingress and the recognition of NetherNet tunnels.
#include "platform/socket_os.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "nethernet/adapter.hpp"
#include "tunnel/net.hpp"

namespace vdft::nethernet {

namespace {

constexpr std::string_view kPresetId = "d93e3e08-7d17-4ad5-9ac8-c9986e306e44";
constexpr std::string_view kPresetSlug = "minecraft-bedrock-nethernet";

bool linkLocalUnicast(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return ip.to_v6().is_link_local();
}

}  // namespace

bool matches(std::string_view presetId, std::string_view recordId, std::string_view slug) {
  return equalFold(trimView(presetId), kPresetId) || equalFold(trimView(recordId), kPresetId) ||
         equalFold(trimView(slug), kPresetSlug);
}

Result<UdpAddr> pickPublic(const std::vector<asio::ip::address>& addrs, int port) {
  auto portNum = tunnel::portNumber(port);
  if (!portNum) return fail(portNum.error());
  std::optional<asio::ip::address> firstAny;
  for (const auto& raw : addrs) {
    auto ip = normalizeIp(raw);
    if (ip.is_unspecified() || ip.is_multicast() || ip.is_loopback() || linkLocalUnicast(ip)) continue;
    if (ip.is_v4()) return UdpAddr(ip, *portNum);
    if (!firstAny) firstAny = ip;
  }
  if (!firstAny) return fail("connection_host has no usable UDP ingress IP");
  return UdpAddr(*firstAny, *portNum);
}

Result<UdpAddr> resolvePublic(const Context& ctx, std::string_view host, int port) {
  std::string name = trim(host);
  if (name.empty() || port < 1 || port > 65535) return fail("connection_host and remote_port are required");
  if (auto st = ctx.err(); !st) return std::unexpected(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(fmt::format("lookup {}: {}", name, ::gai_strerror(rc)));
  std::vector<asio::ip::address> addrs;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      addrs.emplace_back(asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      addrs.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (auto st = ctx.err(); !st) return std::unexpected(st.error());
  return pickPublic(addrs, port);
}

}  // namespace vdft::nethernet
