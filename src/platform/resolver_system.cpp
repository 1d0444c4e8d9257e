// NameResolver's fallback for local targets: the system's resolver (getaddrinfo), which
// blocks for as long as it likes and cannot be stopped, on detached threads that a caller
// may leave behind. Calls whose callers all left do not count against the limit of
// concurrent calls, so a hanging name never keeps another local name waiting in line; a
// ceiling on all threads bounds what hanging calls may hold.
#include <algorithm>

#include "platform/resolver_impl.hpp"
#include "platform/system_lookup.hpp"

namespace vdft::platform {

using namespace resolver_detail;

bool NameResolver::Impl::SystemJob::wanted() const {
  return std::any_of(waiters.begin(), waiters.end(), [](const std::shared_ptr<State>& w) { return !w->isFinished(); });
}

// Under `mu`: the caller waits for the system's answer for `key` (one call per name).
void NameResolver::Impl::handOffLocked(const std::shared_ptr<State>& w, const std::string& key) {
  auto& job = systemJobs[key];
  if (!job) {
    job = std::make_shared<SystemJob>();
    job->key = key;
    job->host = std::string(withoutFinalDot(w->host));
    systemQueue.push_back(job);
  }
  job->waiters.push_back(w);
  spawnSystemThreadsLocked();
}

// Under `mu`: threads for the names in line, while calls for callers that still wait are
// fewer than `systemThreads` and all threads fewer than the ceiling.
void NameResolver::Impl::spawnSystemThreadsLocked() {
  if (systemQueue.empty() || stopping) return;
  const int cap = std::max(1, settings.systemThreads);
  const int ceiling = std::max(cap, settings.systemThreadCeiling);
  const int abandoned = static_cast<int>(
      std::count_if(systemBusy.begin(), systemBusy.end(), [](const std::shared_ptr<SystemJob>& j) { return !j->wanted(); }));
  for (;;) {
    const int idle = systemThreads - static_cast<int>(systemBusy.size());  // about to take a name
    if (idle >= static_cast<int>(systemQueue.size())) return;
    if (systemThreads - abandoned >= cap || systemThreads >= ceiling) return;
    ++systemThreads;
    try {
      std::thread([self = shared_from_this()] { self->systemWorker(); }).detach();
    } catch (const std::system_error&) {
      --systemThreads;  // its callers end at their deadlines
      return;
    }
  }
}

void NameResolver::Impl::systemWorker() {
  for (;;) {
    std::shared_ptr<SystemJob> job;
    {
      std::lock_guard lock(mu);
      while (!systemQueue.empty() && !job) {
        auto j = std::move(systemQueue.front());
        systemQueue.pop_front();
        if (j->wanted()) job = std::move(j);
        else systemJobs.erase(j->key);  // everyone left before it began
      }
      if (!job) {
        --systemThreads;
        return;
      }
      systemBusy.push_back(job);
      ++stats.systemLookups;
    }
    auto r = settings.systemLookup ? settings.systemLookup(job->host) : systemAddrInfo(job->host);
    std::vector<Delivery> out(1);
    if (r) out[0].answer = std::move(*r);
    else out[0].answer = std::unexpected(Failure{r.error().message(), r.error().code()});
    {
      std::lock_guard lock(mu);
      if (auto it = systemJobs.find(job->key); it != systemJobs.end() && it->second == job) systemJobs.erase(it);
      std::erase(systemBusy, job);
      out[0].waiters.swap(job->waiters);
    }
    complete(out);  // in the system's order; callers that left get nothing
  }
}

}  // namespace vdft::platform
