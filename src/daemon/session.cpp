#include "daemon/session.hpp"

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "api/client.hpp"
#include "api/time_text.hpp"
#include "base/strings.hpp"
#include "daemon/nethernet_glue.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/runtime.hpp"

namespace vdft::daemon {

namespace {

void addProtocols(std::set<std::string>& set, std::string_view protocol) {
  std::string p = toLower(trim(protocol));
  if (p == "both") {
    set.insert("tcp");
    set.insert("udp");
  } else if (p == "http") {
    set.insert("http");
  } else if (p == "udp") {
    set.insert("udp");
  } else {
    set.insert("tcp");
  }
}

}  // namespace

std::string displayProtocols(const api::Tunnel& t) {
  std::set<std::string> set;
  addProtocols(set, t.Protocol);
  for (const auto& e : t.ExtraPorts) addProtocols(set, e.Protocol);
  std::vector<std::string> out;
  for (const char* p : {"http", "tcp", "udp"}) {
    if (set.contains(p)) out.emplace_back(p);
  }
  return out.empty() ? "tcp" : join(out, "+");
}

std::string probeLocalPort(const std::shared_ptr<tunnel::LocalDialer>& dialer, int port, std::string_view proto) {
  if (port < 1 || proto == "udp") return "";
  auto d = dialer ? dialer : std::make_shared<tunnel::LocalDialer>("");
  bool up = asio::co_spawn(tunnel::ioContext(), d->probeTCP(port), asio::use_future).get();
  return up ? "ok" : "down";
}

std::shared_ptr<Session> newSession(SessionParams p) {
  auto s = std::make_shared<Session>();
  const api::Tunnel& t = p.tunnel;
  std::string host = trim(p.host);
  std::string preferred = host.empty() ? trim(t.LocalHost) : host;
  s->dialer = std::make_shared<tunnel::LocalDialer>(preferred, p.localLookup);
  s->logs = p.container ? newContainerLogBuffer() : newLogBuffer();
  s->id = sessionID(t.ID);
  s->tunnelID = t.ID;
  s->name = t.Name;
  s->label = shortName(t);
  s->address = t.ConnectionAddress;
  s->startedAt = SysClock::now();
  s->localHostOverride = host;
  s->configEpoch = t.ConfigEpoch;
  s->source = t;

  api::Tunnel shape = t;
  // The adapter fronts the main port only; the service keeps the extra ports allocated.
  if (isNetherNet(t)) shape.ExtraPorts.clear();
  auto planned = specsForTunnel(s->dialer, shape);
  std::vector<ConnectionSpec> specs;
  if (planned) specs = std::move(*planned);
  else s->planError = planned.error();
  s->protocol = displayProtocols(shape);
  s->healthProto = toLower(trim(t.Protocol));
  s->runnerFactory = p.runners;
  if (p.lease) s->lease = p.lease;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i == 0) {
      s->localPort = specs[i].localPort;
      s->remotePort = specs[i].remotePort;
      if (s->address.empty()) s->address = specs[i].connectionAddress;
    }
    RunnerParams rp{.spec = std::move(specs[i]),
                    .policy = p.policy,
                    .logf = [buf = s->logs](const std::string& line) { buf->append(line); },
                    .resolve = p.resolver};
    s->runnerParams.push_back(rp);
    s->runners.push_back(p.runners(std::move(rp)));
  }
  s->abandon = p.abandon;
  // A warm-up (the lookup or discovery and its log line early): it holds up nothing.
  if (s->localPort > 0) tunnel::ensureResolvedInBackground(s->dialer, s->localPort, s->warmupStop.get_token(), s->abandon);
  return s;
}

Session::~Session() { releaseNetherNet(*this); }

Status Session::start() {
  if (planError) return fail(*planError);
  const bool nether = isNetherNet(source);
  if (nether) {
    if (auto st = prepareNetherNet(*this); !st) {
      releaseNetherNet(*this);
      return st;
    }
  }
  std::optional<Error> last;
  int started = 0;
  // A shutdown meanwhile stops the runners, so a start waiting on a name server or a silent
  // node returns at once (the runner list is settled from here on).
  std::stop_callback giveUp(abandon, [this] {
    for (const auto& r : runners) r->stop();
  });
  for (const auto& r : runners) {
    if (auto st = r->start(); !st) {
      logs->append("[" + r->tag() + "] failed to start: " + st.error().message());
      if (nether) {
        // Half a NetherNet tunnel is no tunnel: the adapter needs both transports.
        stopTransports();
        return st;
      }
      last = st.error();
      continue;
    }
    ++started;
  }
  if (started == 0 && last) return fail(*last);
  if (started > 0) watchNetherNetRunners(*this);
  return {};
}

void Session::stopTransports() {
  warmupStop.request_stop();
  for (const auto& r : runners) r->stop();
  for (const auto& r : runners) r->done().wait();
  releaseNetherNet(*this);
}

void Session::stop() {
  stopTransports();
  logs->append("[" + label + "] stopped");
  releaseLease();
}

std::string Session::state() const {
  bool reconnecting = false, starting = false, connected = false;
  for (const auto& r : runners) {
    switch (r->state()) {
      case kRunnerReconnecting: reconnecting = true; break;
      case kRunnerStarting: starting = true; break;
      case kRunnerConnected: connected = true; break;
      default: break;
    }
  }
  if (reconnecting) return "reconnecting";
  if (starting && !connected) return "connecting";
  if (connected) return "live";
  return "lost";
}

bool Session::active() const {
  for (const auto& r : runners) {
    if (r->active()) return true;
  }
  return false;
}

std::int64_t Session::reconnects() const {
  std::int64_t n = baseReconnects;
  for (const auto& r : runners) n += r->reconnects();
  return n;
}

std::pair<std::int64_t, std::int64_t> Session::bytes() const {
  std::int64_t in = baseBytesIn, out = baseBytesOut;
  for (const auto& r : runners) {
    in += r->bytesIn();
    out += r->bytesOut();
  }
  return {in, out};
}

std::int64_t Session::udpDropped() const { return static_cast<std::int64_t>(tunnel::dropTotal(udpDrops())); }

tunnel::DropCounts Session::udpDrops() const {
  tunnel::DropCounts c = baseUdpDrops;
  for (const auto& r : runners) tunnel::addDrops(c, r->udpDrops());
  return c;
}

std::int64_t Session::tcpConnections() const {
  std::int64_t n = 0;
  for (const auto& r : runners) n += r->tcpConnections();
  return n;
}

std::int64_t Session::udpFlows() const {
  std::int64_t n = 0;
  for (const auto& r : runners) n += r->udpFlows();
  return n;
}

ipc::SessionInfo Session::info(bool probe) const {
  ipc::SessionInfo i;
  int port = remotePort;
  if (!runners.empty() && runners.front()->remotePort() >= 1) port = static_cast<int>(runners.front()->remotePort());
  i.remotePort = port;
  i.address = address;
  if (i.address.empty() && port > 0) i.address = ":" + std::to_string(port);
  auto [in, out] = bytes();
  i.bytesIn = in;
  i.bytesOut = out;
  i.udpDropped = udpDropped();
  i.reconnects = reconnects();
  if (dialer) {
    i.localHost = dialer->host();
    i.preferredLocalHost = dialer->preferred();
  }
  auto backendIP = netherNetBackendIP(*this);
  if (isNetherNet(source)) {
    i.mode = "nethernet";
    i.experimental = true;
  }
  if (backendIP) i.localHost = *backendIP;
  i.id = id;
  i.label = label;
  i.protocol = protocol;
  i.localPort = localPort;
  i.state = state();
  i.startedAt = std::chrono::duration_cast<std::chrono::seconds>(startedAt.time_since_epoch()).count();
  if (probe) {
    auto probeDialer = backendIP ? std::make_shared<tunnel::LocalDialer>(*backendIP) : dialer;
    i.health = probeLocalPort(probeDialer, localPort, healthProto);
  }
  return i;
}

bool Session::matches(std::string_view selector) const {
  std::string sel = toLower(trim(selector));
  if (sel.empty()) return false;
  if (sel == toLower(id)) return true;
  if (startsWith(toLower(tunnelID), sel)) return true;
  return equalFold(name, selector) || equalFold(label, selector);
}

bool Session::matchesLocalHost(std::string_view host) const {
  if (!dialer) return trim(host).empty();
  return dialer->matchesPreferred(host);
}

void Session::attachLease(std::shared_ptr<api::Client> client, const api::RuntimeLease& l) {
  lease->attach(std::move(client), l);
}

void Session::detachLease() { (void)lease->take(); }

void Session::releaseLease() {
  auto held = lease->take();
  if (held.client && !held.id.empty()) {
    api::CancelScope mustGoOut(nullptr);  // a release is never cut short, whoever stops the session
    (void)held.client->ReleaseRuntimeLease(held.id, held.generation);
  }
}

LeaseIdentity Session::leaseIdentity() const { return lease->identity(); }

}  // namespace vdft::daemon
