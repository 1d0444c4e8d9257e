#include "daemon/nethernet_glue.hpp"

#include <thread>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/task_failure.hpp"
#include "daemon/session.hpp"
#include "nethernet/adapter.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/net.hpp"
#include "tunnel/target_check.hpp"

namespace vdft::daemon {

namespace {

constexpr const char* kLegacyExtraPorts = "[NetherNet] Legacy extra_ports ignored; API allocations preserved";
constexpr const char* kExperimental = "[NetherNet] Experimental: tunnel connectivity does not prove player admission";
constexpr const char* kRefreshUnavailable = "[NetherNet] Public ingress refresh unavailable; retaining last endpoint";

bool protocolIsBoth(const api::Tunnel& t) { return toLower(trim(t.Protocol)) == "both"; }

nethernet::Context withTimeout(const nethernet::Context& parent, std::chrono::milliseconds limit) {
  nethernet::Context ctx = parent;
  ctx.deadline = std::min(parent.deadline, nethernet::Clock::now() + limit);
  return ctx;
}

// Bedrock server addresses the adapter may hand to players' flows: the ones a local target
// may have (loopback, private, CGNAT, unique-local; never metadata or link-local).
bool allowedBackend(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  return tunnel::isAllowedLocalIP(ip);
}

void releaseShare(std::once_flag& once, const std::shared_ptr<NetherRuntime>& rt) {
  std::call_once(once, [&] {
    if (rt && rt->adapter) rt->adapter->release();
  });
}

// Before each reconnect: the wrapped resolver first, then the tunnel record, whose ingress
// the adapter advertises and whose control endpoint the worker follows. A leased tunnel keeps
// the token the leased resolver set: the record's token is not the lease's, and the relay
// refuses it for a tunnel that runs under a lease.
EndpointResolver refreshingResolver(EndpointResolver wrapped, std::shared_ptr<api::Client> client,
                                    std::shared_ptr<NetherRuntime> rt, std::shared_ptr<LogBuffer> logs,
                                    std::string tunnelID, std::shared_ptr<LeaseHolder> lease) {
  return [wrapped = std::move(wrapped), client = std::move(client), rt = std::move(rt), logs = std::move(logs),
          tunnelID = std::move(tunnelID), lease = std::move(lease)](const tunnel::Config& cfg) -> EndpointUpdate {
    EndpointUpdate up = wrapped ? wrapped(cfg) : EndpointUpdate{cfg, false};
    if (client) {
      auto t = client->GetTunnel(tunnelID);
      // A record whose public port is no port is no endpoint to follow.
      if (t && isNetherNet(*t) && protocolIsBoth(*t) && tunnel::isPortNumber(t->RemotePort)) {
        rt->updateIngress(*t);
        const bool leased = isLeased(*t) || (lease && !lease->identity().id.empty());
        tunnel::Config& c = up.config;
        if (!t->ControlHost.empty()) c.controlHost = t->ControlHost;
        if (!leased && !t->ControlToken.empty()) c.controlToken = t->ControlToken;
        c.remotePort = static_cast<int>(t->RemotePort);
        if (t->ConfigEpoch > 0) c.configEpoch = t->ConfigEpoch;
        up.changed = up.changed || endpointChanged(cfg, c);
        return up;
      }
    }
    logs->append(kRefreshUnavailable);
    return up;
  };
}

}  // namespace

bool isNetherNet(const api::Tunnel& t) {
  std::string recordId = t.Preset ? t.Preset->ID : "";
  std::string slug = t.Preset ? t.Preset->Slug : "";
  return nethernet::matches(t.GamePresetID, recordId, slug);
}

NetherRuntime::NetherRuntime(std::string host, int port, std::int64_t epoch)
    : host_(std::move(host)), port_(port), epoch_(epoch) {}

Result<asio::ip::udp::endpoint> NetherRuntime::advertise(const nethernet::Context& ctx) const {
  auto bounded = withTimeout(ctx, timing.ingressLookup);
  std::string host;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    host = host_;
    port = port_;
  }
  return nethernet::resolvePublic(bounded, host, port);
}

void NetherRuntime::updateIngress(const api::Tunnel& t) {
  std::lock_guard lock(mu_);
  if (t.ConfigEpoch < epoch_) return;  // a late refresh never undoes a newer one
  if (!tunnel::isPortNumber(t.RemotePort)) return;
  host_ = t.ConnectionHost;
  port_ = static_cast<int>(t.RemotePort);
  epoch_ = t.ConfigEpoch;
}

NetherRuntime::Ingress NetherRuntime::ingress() const {
  std::lock_guard lock(mu_);
  return {host_, port_, epoch_};
}

Status prepareNetherNet(Session& s) {
  const api::Tunnel& t = s.source;
  if (!protocolIsBoth(t)) return fail("NetherNet requires protocol Both (TCP + UDP)");
  const std::int64_t localPort = t.LocalPort;
  if (localPort < 1 || localPort > 65535) return fail("invalid NetherNet BDS signaling port");
  const int bdsPort = static_cast<int>(localPort);
  // Checked with the connections already (the session does not start otherwise); kept here
  // so that nothing below narrows a port it has not seen checked.
  if (!tunnel::isPortNumber(t.RemotePort)) {
    return fail(fmt::format("remote_port {} is out of range (0-65535)", t.RemotePort.value));
  }
  const int publicPort = static_cast<int>(t.RemotePort);

  {
    NetherNetTiming timing;
    auto pub = nethernet::resolvePublic(withTimeout(nethernet::Context{}, timing.ingressLookup), t.ConnectionHost,
                                        publicPort);
    if (!pub) return fail(Error::wrap("NetherNet public ingress", pub.error()));
  }

  if (!s.nether) {
    auto backend = s.dialer->udpAddrSync(bdsPort);
    if (!backend) return fail(Error::wrap("NetherNet backend", backend.error()));
    auto rt = std::make_shared<NetherRuntime>(t.ConnectionHost, publicPort, t.ConfigEpoch);
    rt->backendHost = s.dialer->preferred();
    rt->backendPort = bdsPort;
    nethernet::Options opts;
    opts.backend = *backend;
    // Not a shared_ptr: the runtime owns the adapter, and its ingress fields outlive the
    // adapter's tasks (see the member order of NetherRuntime).
    opts.advertise = [raw = rt.get()](const nethernet::Context& ctx) { return raw->advertise(ctx); };
    opts.allowBackend = allowedBackend;
    opts.log = netherNetLog(s);
    // The adapter lives as long as someone holds it, not as long as this call.
    auto adapter = nethernet::newAdapter(nethernet::Context{}, std::move(opts));
    if (!adapter) return std::unexpected(adapter.error());
    rt->adapter = std::move(*adapter);
    s.nether = std::move(rt);
  }

  if (!t.ExtraPorts.empty()) s.logs->append(kLegacyExtraPorts);

  const auto& adapter = s.nether->adapter;
  auto toAdapter = std::make_shared<tunnel::LocalDialer>("127.0.0.1");
  std::vector<std::shared_ptr<ConnectionRunner>> runners;
  for (auto params : s.runnerParams) {
    tunnel::Config& cfg = params.spec.config;
    cfg.localPort = params.spec.protocol == "tcp" ? adapter->tcpAddr().port() : adapter->udpAddr().port();
    cfg.dialer = toAdapter;
    params.resolve =
        refreshingResolver(std::move(params.resolve), s.apiClient, s.nether, s.logs, s.tunnelID, s.lease);
    runners.push_back(s.runnerFactory(std::move(params)));
  }
  s.runners = std::move(runners);

  s.logs->append(kExperimental);
  return {};
}

void retainNetherNet(Session& s, const Session& old) {
  if (!isNetherNet(s.source) || !old.nether || !isNetherNet(old.source)) return;
  const auto& rt = old.nether;
  if (rt->backendPort != s.localPort || !s.dialer || rt->backendHost != s.dialer->preferred()) return;
  auto backend = s.dialer->udpAddrSync(s.localPort);
  if (!backend) return;
  if (nethernet::normalizeIp(backend->address()) != nethernet::normalizeIp(rt->adapter->backend().address())) return;
  // A closed adapter cannot be taken over; the start then makes a new one.
  if (rt->adapter->retain()) s.nether = rt;
}

void commitNetherNet(Session& s) {
  if (!s.nether) return;
  s.nether->updateIngress(s.source);
  s.nether->adapter->setLog(netherNetLog(s));
}

void releaseNetherNet(Session& s) { releaseShare(*s.netherRelease, s.nether); }

void watchNetherNetRunners(Session& s) {
  if (!s.nether) return;
  std::thread([runners = s.runners, rt = s.nether, once = s.netherRelease] {
    // A release that throws is logged; the session's stop gives the share back instead.
    runLoggingEscapes("NetherNet release", [&] {
      for (const auto& r : runners) r->done().wait();
      releaseShare(*once, rt);
    });
  }).detach();
}

std::function<void(const std::string&)> netherNetLog(const Session& s) {
  return [logs = s.logs, id = s.id](const std::string& line) {
    logs->append(line);
    if (!logs->mirrorsToStdout()) logLine(fmt::format("[{}] {}", id, line));
  };
}

std::optional<std::string> netherNetBackendIP(const Session& s) {
  if (!s.nether || !s.nether->adapter) return std::nullopt;
  return nethernet::normalizeIp(s.nether->adapter->backend().address()).to_string();
}

}  // namespace vdft::daemon
