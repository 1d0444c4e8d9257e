// What the heartbeat's answers do to the session table: a stopped device stops everything,
// a disabled or removed tunnel stops its session, and a changed configuration epoch
// rebuilds the session and swaps the replacement in once it runs.
#include <fmt/format.h>

#include "api/client.hpp"
#include "base/log.hpp"
#include "daemon/manager.hpp"
#include "daemon/nethernet_glue.hpp"

namespace vdft::daemon {

namespace {

bool runnableStatus(std::string_view status) { return status == "active" || status == "starting"; }

struct QueuedReload {
  std::string id, tunnelID;
  std::int64_t epoch = 0;
};

}  // namespace

void Manager::onDeviceStopped(const std::string& reason) {
  std::vector<std::shared_ptr<Session>> taken;
  std::shared_ptr<Heartbeat> ended;
  {
    std::lock_guard lock(mu_);
    stoppedReason_ = reason;
    for (auto& [_, s] : sessions_) taken.push_back(s);
    sessions_.clear();
    // Its loop ends right after this callback.
    ended = std::exchange(hb_, nullptr);
    hbDevice_.clear();
    hbUser_.clear();
    hbWorkspace_.clear();
  }
  // Called from that loop's own thread, which cannot wait for itself: a task waits for it,
  // and the manager waits for its tasks before it goes away.
  if (ended) tasks_.spawn([ended] { ended->stop(); });
  for (const auto& s : taken) {
    s->logs->append("[device] session stopped: " + reason);
    s->stop();
    if (options_.notifier) options_.notifier->emit(s->label, "down", reason);
  }
}

void Manager::onTunnelEpochs(const std::map<std::string, std::int64_t>& epochs,
                             const std::map<std::string, std::string>& statuses, bool complete) {
  std::vector<std::shared_ptr<Session>> taken;
  std::vector<QueuedReload> reloads;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& s = it->second;
      auto e = epochs.find(s->tunnelID);
      bool take = false;
      if (e != epochs.end()) {
        auto st = statuses.find(s->tunnelID);
        if (st != statuses.end() && !runnableStatus(st->second)) {
          take = true;
        } else if (e->second > 0 && e->second != s->configEpoch && !syncing_.contains(s->id)) {
          syncing_.insert(s->id);
          reloads.push_back({s->id, s->tunnelID, e->second});
        }
      } else if (complete && s->active()) {
        take = true;
      }
      if (take) {
        taken.push_back(s);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : taken) {
    s->logs->append("[sync] tunnel was disabled or removed in the dashboard; stopping");
    tasks_.spawn([s] { s->stop(); });
  }
  if (!taken.empty()) triggerHeartbeat();
  for (const auto& r : reloads) {
    tasks_.spawn([this, r] {
      api::CancelScope cancel(&stopUpdate_);  // the daemon's stop does not wait for a reload's requests
      reloadTunnelConfig(r.id, r.tunnelID, r.epoch);
    });
  }
}

void Manager::reloadTunnelConfig(const std::string& id, const std::string& tunnelID, std::int64_t epoch) {
  struct Unmark {
    Manager& m;
    const std::string& id;
    ~Unmark() {
      std::lock_guard lock(m.mu_);
      m.syncing_.erase(id);
      m.reloadStops_.erase(id);
    }
  } unmark{*this, id};

  // 1. The session, the client and the credentials as they are now.
  std::shared_ptr<Session> old;
  std::shared_ptr<StartStop> reloadStop;
  std::shared_ptr<api::Client> client;
  config::Credentials creds;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) old = it->second;
    // A `stop` of the session from here on also gives up its replacement's start.
    if (old) reloadStop = reloadStops_[id] = std::make_shared<StartStop>(abandonStarts_.get_token());
    client = client_;
    if (creds_) creds = *creds_;
  }
  if (!old || !client) return;

  // 2. The tunnel as the dashboard has it now.
  auto fetched = client->GetTunnel(tunnelID);
  if (!fetched) {
    old->logs->append(
        fmt::format("[sync] config epoch {} detected, but refresh failed: {}", epoch, fetched.error().message()));
    return;
  }
  api::Tunnel t = std::move(*fetched);

  // 3. Disabled meanwhile: stop instead of rebuilding.
  if (!runnableStatus(t.Status)) {
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end() && it->second == old) sessions_.erase(it);
    }
    old->logs->append("[sync] tunnel is no longer enabled; stopping");
    old->stop();
    triggerHeartbeat();
    return;
  }

  // 4. Lease and resolver for the replacement.
  EndpointResolver resolver = makeEndpointResolver(client);
  std::optional<api::RuntimeLease> lease;
  auto holder = std::make_shared<LeaseHolder>();
  if (isLeased(t)) {
    auto acquired = client->AcquireRuntimeLease(t.ID);
    if (!acquired) {
      old->logs->append("[sync] runtime lease refresh failed; keeping current session: " + acquired.error().message());
      return;
    }
    lease = *acquired;
    t.ControlToken = lease->ControlToken;
    holder->attach(client, *lease);
    resolver = leasedResolver(resolver, holder, options_.lease);
  }

  // 5. Build the replacement: it carries on the old session's identity, counters and history.
  auto repl = newSession(SessionParams{.policy = reconnectPolicyFor({creds.PlanName}),
                                       .resolver = resolver,
                                       .host = old->localHostOverride,
                                       .tunnel = t,
                                       .container = container_,
                                       .runners = options_.runners,
                                       .lease = holder,
                                       .abandon = reloadStop->token()});
  repl->apiClient = client;
  // Same Bedrock server: the replacement shares the running adapter and its negotiations.
  retainNetherNet(*repl, *old);
  repl->startedAt = old->startedAt;
  repl->baseReconnects = old->reconnects();
  auto [in, out] = old->bytes();
  repl->baseBytesIn = in;
  repl->baseBytesOut = out;
  repl->baseUdpDrops = old->udpDrops();
  for (auto& line : old->logs->snapshot(0)) repl->logs->appendHistory(std::move(line));
  repl->logs->append(
      fmt::format("[sync] applying dashboard configuration (epoch {} -> {})", old->configEpoch, t.ConfigEpoch));

  // 6. Start it; the old session keeps running (and keeps its lease) when that fails.
  if (auto st = repl->start(); !st) {
    // The acquisition may have superseded the old session's lease: it goes on under the new
    // one instead of renewing a lease the service has cancelled.
    if (lease) (void)keepUnderNewestLease(*old, *repl);
    repl->releaseLease();
    repl->stopTransports();
    // A `stop` of the session gave the start up: there is no current session to keep.
    if (!reloadStop->token().stop_requested()) {
      old->logs->append("[sync] config refresh failed; keeping current session: " + st.error().message());
    }
    return;
  }

  // 7. Swap it in, unless the old session was stopped meanwhile.
  bool swapped = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end() && it->second == old) {
      it->second = repl;
      commitNetherNet(*repl);
      swapped = true;
    }
  }
  if (!swapped) {
    repl->stop();
    return;
  }
  if (lease) old->detachLease();
  old->stop();
  repl->logs->append("[sync] dashboard configuration applied");
  triggerHeartbeat();
}

}  // namespace vdft::daemon
