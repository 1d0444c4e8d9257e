// The relay's public UDP ingress and the recognition of NetherNet tunnels.
#include <cstring>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "nethernet/adapter.hpp"
#include "platform/resolver.hpp"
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
  return resolvePublic(ctx, host, port, platform::systemResolver());
}

Result<UdpAddr> resolvePublic(const Context& ctx, std::string_view host, int port, platform::NameResolver& names) {
  std::string name = trim(host);
  if (name.empty() || port < 1 || port > 65535) return fail("connection_host and remote_port are required");
  if (auto st = ctx.err(); !st) return std::unexpected(st.error());
  // Bounded by the caller's deadline and given up on its stop: a signaling exchange (and the
  // adapter's close, which waits for it) never waits on a silent name server.
  auto addrs = names.lookup(name, ctx.deadline, ctx.stop);
  if (!addrs) return fail(addrs.error());
  if (auto st = ctx.err(); !st) return std::unexpected(st.error());
  return pickPublic(*addrs, port);
}

}  // namespace vdft::nethernet
