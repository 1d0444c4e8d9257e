// Runtime leases: renewal of a session's lease, the renewal pass over all sessions and the
// lease loop.
#include "daemon/lease.hpp"

#include <thread>
#include <utility>

#include "api/client.hpp"
#include "api/time_text.hpp"
#include "base/log.hpp"
#include "daemon/manager.hpp"

namespace vdft::daemon {

bool isLeased(const api::Tunnel& t) { return t.ControlMode == "lease_v1" || t.UpgradeRequired; }

void LeaseHolder::attach(std::shared_ptr<api::Client> client, const api::RuntimeLease& lease) {
  if (!client || lease.LeaseID.empty()) return;
  auto expires = api::parseRFC3339(lease.ExpiresAt);
  std::lock_guard lock(mu_);
  ++version_;
  client_ = std::move(client);
  id_ = lease.LeaseID;
  generation_ = lease.Generation;
  expires_ = expires.value_or(Clock::time_point{});
  controlToken_ = lease.ControlToken;
}

LeaseHolder::Held LeaseHolder::take() {
  std::lock_guard lock(mu_);
  ++version_;
  Held h{std::exchange(client_, nullptr), std::exchange(id_, {}), std::exchange(generation_, 0)};
  expires_ = {};
  controlToken_.clear();
  return h;
}

std::optional<LeaseHolder::Held> LeaseHolder::takeOver(LeaseHolder& from) {
  if (&from == this) return std::nullopt;
  std::scoped_lock lock(mu_, from.mu_);
  if (id_.empty() || from.id_.empty()) return std::nullopt;
  ++version_;
  ++from.version_;
  Held before{std::exchange(client_, std::exchange(from.client_, nullptr)), std::exchange(id_, std::exchange(from.id_, {})),
              std::exchange(generation_, std::exchange(from.generation_, 0))};
  expires_ = std::exchange(from.expires_, {});
  controlToken_ = std::exchange(from.controlToken_, {});
  return before;
}

LeaseIdentity LeaseHolder::identity() const {
  std::lock_guard lock(mu_);
  return {id_, generation_};
}

std::string LeaseHolder::controlToken() const {
  std::lock_guard lock(mu_);
  return controlToken_;
}

bool LeaseHolder::expired(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return !id_.empty() && expires_ != Clock::time_point{} && !(now < expires_);
}

bool LeaseHolder::renewing() const {
  std::lock_guard lock(mu_);
  return renewing_;
}

int LeaseHolder::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

Status LeaseHolder::renew(Clock::time_point now, std::chrono::milliseconds window, bool force) {
  std::unique_lock lock(mu_);
  if (renewing_) {
    // One renewal at a time: the one under way answers for this caller too (a second one
    // would carry the generation that the first is about to replace).
    const auto seen = renewals_;
    ++waiting_;
    idle_.wait(lock, [&] { return renewals_ != seen; });
    --waiting_;
    return lastResult_;
  }
  if (!client_ || id_.empty()) return {};
  const bool due = expires_ == Clock::time_point{} || api::diffClamped(expires_, now) <= window;
  if (!due && !force) return {};
  renewing_ = true;
  auto client = client_;
  const std::string id = id_;
  const std::int64_t generation = generation_;
  const auto version = version_;
  lock.unlock();

  auto renewed = client->RenewRuntimeLease(id, generation);

  lock.lock();
  Status result;
  if (!renewed) {
    result = fail(renewed.error());
  } else if (version_ == version) {
    // A release, hand-over or adoption meanwhile replaced the lease; do not bring it back.
    if (auto t = api::parseRFC3339(renewed->ExpiresAt)) {
      if (renewed->Generation > 0) generation_ = renewed->Generation;
      expires_ = *t;
    }
    if (!renewed->ControlToken.empty()) controlToken_ = renewed->ControlToken;
  }
  renewing_ = false;
  ++renewals_;
  lastResult_ = result;
  idle_.notify_all();
  return result;
}

EndpointResolver leasedResolver(EndpointResolver base, std::shared_ptr<LeaseHolder> holder, LeaseTiming timing) {
  return makeLeaseEndpointResolver(std::move(base), [holder = std::move(holder), timing] {
    (void)holder->renew(timing.clock(), timing.renewWindow, true);
    return holder->controlToken();
  });
}

bool keepUnderNewestLease(Session& kept, Session& failed) {
  auto before = kept.lease->takeOver(*failed.lease);
  if (!before) return false;
  auto now = kept.leaseIdentity();
  if (before->id == now.id) return true;  // the service answered with the lease already held
  // The previous lease is either superseded already or would be held twice; give it back.
  if (before->client) (void)before->client->ReleaseRuntimeLease(before->id, before->generation);
  kept.logs->append("[runtime] replacement did not start; this session now runs under its new lease");
  return true;
}

Status Session::renewLeaseIfNeeded(SysClock::time_point now, std::chrono::milliseconds window) {
  return lease->renew(now, window, false);
}

bool Session::leaseExpired(SysClock::time_point now) const { return lease->expired(now); }

void Manager::renewRuntimeLeases() {
  auto all = sessions();
  std::vector<Status> results(all.size());
  {
    // One task per session: a slow renewal must not hold up the others.
    std::vector<std::jthread> tasks;
    tasks.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      tasks.emplace_back([&, i] {
        results[i] = all[i]->renewLeaseIfNeeded(options_.lease.clock(), options_.lease.renewWindow);
      });
    }
  }
  bool stoppedAny = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (results[i]) continue;
    const auto& s = all[i];
    logf("runtime lease renewal failed for {}: {}", s->label, results[i].error().message());
    if (!s->leaseExpired(options_.lease.clock())) continue;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(s->id);
      if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    s->logs->append("[runtime] lease expired; stopping tunnel");
    s->stop();
    stoppedAny = true;
  }
  if (stoppedAny) triggerHeartbeat();
}

void leaseLoop(Manager& m) {
  while (!m.stopUpdate().waitFor(m.leaseTiming().passInterval)) m.renewRuntimeLeases();
}

}  // namespace vdft::daemon
