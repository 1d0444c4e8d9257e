#include "daemon/runner_plan.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "tunnel/net.hpp"

namespace vdft::daemon {

std::string shortName(const api::Tunnel& t) {
  if (t.Name.empty()) return cutBytes(t.ID, 12);
  return cutBytes(t.Name, 24);
}

std::vector<std::string> resolveProtocols(std::string_view protocol) {
  std::string p = toLower(protocol);
  if (p == "udp") return {"udp"};
  if (p == "both") return {"tcp", "udp"};
  return {"tcp"};
}

namespace {

// A port of the service's record, checked before it is narrowed: outside 0..65535 it would
// become another port (65616 is 80), so the tunnel is refused instead. `where` names an extra
// port ("extra port %q: ") or is empty for the main one.
Result<int> recordPort(std::int64_t value, std::string_view key, std::string_view where) {
  if (tunnel::isPortNumber(value)) return static_cast<int>(value);
  return fail(fmt::format("{}{} {} is out of range (0-65535)", where, key, value));
}

}  // namespace

Result<std::vector<ConnectionSpec>> specsForTunnel(std::shared_ptr<tunnel::LocalDialer> dialer, const api::Tunnel& t) {
  auto localPort = recordPort(t.LocalPort.value, "local_port", "");
  if (!localPort) return std::unexpected(localPort.error());
  auto remotePort = recordPort(t.RemotePort.value, "remote_port", "");
  if (!remotePort) return std::unexpected(remotePort.error());
  struct Ports {
    int local, remote;
  };
  std::vector<Ports> extraPorts;
  for (const auto& extra : t.ExtraPorts) {
    const std::string where = fmt::format("extra port {}: ", goQuote(extra.ID));
    auto exLocal = recordPort(extra.Port.value, "local_port", where);
    if (!exLocal) return std::unexpected(exLocal.error());
    auto exRemote = recordPort(extra.RemotePort.value, "remote_port", where);
    if (!exRemote) return std::unexpected(exRemote.error());
    extraPorts.push_back({*exLocal, *exRemote});
  }

  if (!dialer) dialer = std::make_shared<tunnel::LocalDialer>(t.LocalHost);
  const std::string label = shortName(t);
  auto base = [&](const std::string& transport, int local, int remote) {
    tunnel::Config cfg;
    cfg.tunnelID = t.ID;
    cfg.configEpoch = t.ConfigEpoch;
    cfg.protocol = transport;
    cfg.localPort = local;
    cfg.remotePort = remote;
    cfg.controlHost = t.ControlHost;
    cfg.controlToken = t.ControlToken;
    cfg.dialer = dialer;
    return cfg;
  };
  std::vector<ConnectionSpec> specs;
  for (const auto& transport : resolveProtocols(t.Protocol)) {
    specs.push_back({label, transport, *localPort, *remotePort, t.ConnectionAddress,
                     base(transport, *localPort, *remotePort)});
  }
  for (std::size_t i = 0; i < t.ExtraPorts.size(); ++i) {
    const auto& extra = t.ExtraPorts[i];
    const auto [exLocal, exRemote] = extraPorts[i];
    for (const auto& transport : resolveProtocols(extra.Protocol)) {
      ConnectionSpec s{label, transport, exLocal, exRemote, "", base(transport, exLocal, exRemote)};
      s.config.extraPortID = extra.ID;
      specs.push_back(std::move(s));
    }
  }
  return specs;
}

bool endpointMoved(const tunnel::Config& from, const tunnel::Config& to) {
  return from.controlHost != to.controlHost || from.controlPort != to.controlPort || from.remotePort != to.remotePort;
}

bool endpointChanged(const tunnel::Config& from, const tunnel::Config& to) {
  return endpointMoved(from, to) || from.controlToken != to.controlToken || from.configEpoch != to.configEpoch;
}

EndpointResolver makeEndpointResolver(std::shared_ptr<api::Client> client) {
  return [client](const tunnel::Config& cfg) -> EndpointUpdate {
    if (!client) return {cfg, false};
    auto ep = client->GetTunnelEndpoint(cfg.tunnelID);
    if (!ep || ep->ControlHost.empty()) return {cfg, false};
    tunnel::Config next = cfg;
    next.controlHost = ep->ControlHost;
    next.configEpoch = ep->ConfigEpoch;
    if (!ep->ControlToken.empty()) next.controlToken = ep->ControlToken;
    if (!cfg.extraPortID.empty()) {
      for (const auto& extra : ep->ExtraPorts) {
        if (extra.ID == cfg.extraPortID && extra.RemotePort.value > 0 && tunnel::isPortNumber(extra.RemotePort.value)) {
          next.remotePort = static_cast<int>(extra.RemotePort.value);
          break;
        }
      }
    } else if (ep->RemotePort.value > 0 && tunnel::isPortNumber(ep->RemotePort.value)) {
      next.remotePort = static_cast<int>(ep->RemotePort.value);
    }
    bool changed = endpointChanged(cfg, next);
    return {std::move(next), changed};
  };
}

EndpointResolver makeLeaseEndpointResolver(EndpointResolver base, LeaseRenewal renew) {
  return [base = std::move(base), renew = std::move(renew)](const tunnel::Config& cfg) {
    EndpointUpdate up = base ? base(cfg) : EndpointUpdate{cfg, false};
    if (!renew) return up;
    // A failed renewal is the lease loop's to report; the connection keeps the lease's last
    // token. Whatever token the base resolver read, the result is measured against what the
    // runner had, so a token put back is no change.
    std::string token = renew();
    if (!token.empty()) {
      up.config.controlToken = token;
      up.changed = endpointChanged(cfg, up.config);
    }
    return up;
  };
}

}  // namespace vdft::daemon
