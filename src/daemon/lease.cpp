// Runtime leases: renewal of a session's lease, the renewal pass over all sessions and the
// lease loop.
#include "daemon/lease.hpp"

#include <thread>


#include "api/client.hpp"
#include "api/time_text.hpp"
#include "base/log.hpp"
#include "daemon/manager.hpp"

namespace vdft::daemon {

Status Session::renewLeaseIfNeeded(SysClock::time_point now, std::chrono::milliseconds window) {
  std::shared_ptr<api::Client> client;
  std::string id;
  std::int64_t generation = 0;
  SysClock::time_point expires{};
  {
    std::lock_guard lock(leaseMu_);
    client = leaseClient_;
    id = leaseID_;
    generation = leaseGeneration_;
    expires = leaseExpires_;
  }
  if (!client || id.empty()) return {};
  bool due = expires == SysClock::time_point{} || expires - now <= window;
  if (!due) return {};
  auto renewed = client->RenewRuntimeLease(id, generation);
  if (!renewed) return fail(renewed.error());
  if (auto t = api::parseRFC3339(renewed->ExpiresAt)) {
    std::lock_guard lock(leaseMu_);
    // A release or hand-over meanwhile cleared the lease; do not bring it back.
    if (leaseID_ == id) {
      leaseGeneration_ = renewed->Generation;
      leaseExpires_ = *t;
    }
  }
  return {};
}

bool Session::leaseExpired(SysClock::time_point now) const {
  std::lock_guard lock(leaseMu_);
  return !leaseID_.empty() && leaseExpires_ != SysClock::time_point{} && !(now < leaseExpires_);
}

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
