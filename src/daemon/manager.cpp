#include "daemon/manager.hpp"

#include <algorithm>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "api/authed_client.hpp"
#include "api/client.hpp"
#include "base/strings.hpp"
#include "config/endpoints.hpp"
#include "config/identity.hpp"
#include "config/settings.hpp"

namespace vdft::daemon {

namespace {

constexpr std::string_view kNotLoggedIn = "not logged in - run 'vdft login' first";

std::int64_t unixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool startingIDMatches(std::string_view key, const std::vector<std::string>& ids, bool all) {
  if (all) return true;
  std::string k = toLower(trim(key));
  for (const auto& raw : ids) {
    std::string id = toLower(trim(raw));
    if (id.empty()) continue;
    if (startsWith(k, id) || startsWith(id, k)) return true;
  }
  return false;
}

Manager::Manager(std::string version, ManagerOptions options)
    : version_(std::move(version)), startedAt_(SysClock::now()), options_(std::move(options)) {
  if (!options_.runners) options_.runners = tunnelRunnerFactory();
  if (!options_.makeClient) {
    options_.makeClient = [](const config::Credentials& c) { return api::AuthedClient(c); };
  }
  container_ = options_.container.value_or(config::IsContainer());
  stopUpdate_.subscribe([this] { abandonStarts_.request_stop(); });
}

Manager::~Manager() {
  stopUpdate_.fire();
  stopHeartbeat();
  tasks_.wait();
  stopAll();
}

Status Manager::reloadClient() {
  std::lock_guard reload(reloadMu_);
  auto loaded = config::Load();
  if (!loaded) return fail(std::string(kNotLoggedIn));
  config::Credentials creds = std::move(*loaded);
  if (creds.DeviceID.empty()) {
    // Only the device id is added, and only to the file this copy came from: a refresh or
    // a workspace choice written meanwhile stays.
    std::string id = config::GenerateDeviceID();
    auto updated = config::UpdateIfSameLogin(creds, [&](config::Credentials& file) {
      if (!file.DeviceID.empty()) return false;
      file.DeviceID = id;
      return true;
    });
    if (updated && updated->has_value()) creds = **updated;
    if (creds.DeviceID.empty()) creds.DeviceID = id;
  }
  auto client = options_.makeClient(creds);
  if (!client) return fail(std::string(kNotLoggedIn));
  if (auto err = client->InitError()) return fail(*err);
  std::shared_ptr<api::Client> previous;
  {
    std::lock_guard lock(mu_);
    previous = client_;
  }
  // A refreshed pair the current client could not save is the live one while the file still
  // holds the pair it replaced: the new client goes on with it instead of the spent one.
  if (previous && previous != client) client->TakeOverUnsaved(*previous);
  client->SetPlatform(config::PlatformInfo());
  client->SetAppVersion(version_);
  // The client may have settled the workspace just now (and recorded it in the file); the
  // identity compared below must be the one the file holds from now on.
  if (creds.WorkspaceID.empty()) creds.WorkspaceID = client->WorkspaceID();

  bool changed = false;
  std::shared_ptr<Heartbeat> stopHb;
  {
    std::lock_guard lock(mu_);
    changed = creds_ && (creds_->DeviceID != creds.DeviceID || creds_->UserID != creds.UserID ||
                         creds_->WorkspaceID != creds.WorkspaceID);
    if (changed && hb_) stopHb = std::exchange(hb_, nullptr);
  }
  if (stopHb) stopHb->stop();
  if (changed) stopAll();

  std::shared_ptr<Heartbeat> staleHb;
  {
    std::lock_guard lock(mu_);
    creds_ = creds;
    // Released below, outside the lock: the last reference saves what it could not before.
    previous = std::exchange(client_, client);
    if (hb_ && (hbDevice_ != creds.DeviceID || hbUser_ != creds.UserID || hbWorkspace_ != creds.WorkspaceID)) {
      staleHb = std::exchange(hb_, nullptr);
    }
    ensureHeartbeatLocked();
  }
  if (staleHb) staleHb->stop();
  return {};
}

void Manager::ensureHeartbeatLocked() {
  if (hb_ || !client_ || !creds_ || !options_.startHeartbeat) return;
  hb_ = options_.startHeartbeat(*this, client_, creds_->DeviceID);
  hbDevice_ = creds_->DeviceID;
  hbUser_ = creds_->UserID;
  hbWorkspace_ = creds_->WorkspaceID;
}

void Manager::stopHeartbeat() {
  std::shared_ptr<Heartbeat> hb;
  {
    std::lock_guard lock(mu_);
    hb = std::exchange(hb_, nullptr);
    hbDevice_.clear();
    hbUser_.clear();
    hbWorkspace_.clear();
  }
  if (hb) hb->stop();
}

void Manager::triggerHeartbeat() {
  std::shared_ptr<Heartbeat> hb;
  {
    std::lock_guard lock(mu_);
    hb = hb_;
  }
  if (hb) hb->trigger();
}

StopOutcome Manager::stopMatchingLeases(const std::vector<std::string>& ids, bool all,
                                        const std::map<std::string, std::int64_t>* expected) {
  return stopMatching(ids, all, expected, false);
}

StopOutcome Manager::stopMatching(const std::vector<std::string>& ids, bool all,
                                  const std::map<std::string, std::int64_t>* expected, bool forgetPending) {
  StopOutcome out;
  std::vector<std::shared_ptr<Session>> taken;
  {
    std::lock_guard lock(mu_);
    if (expected) {
      for (const auto& key : starting_) {
        if (startingIDMatches(key, ids, all)) {
          out.busy = true;
          return out;
        }
      }
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& s = it->second;
      bool match = all || std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return s->matches(id); });
      if (!match) {
        ++it;
        continue;
      }
      if (expected) {
        auto held = s->leaseIdentity();
        auto e = expected->find(held.id);
        if (held.id.empty() || e == expected->end() || e->second != held.generation) {
          ++out.skipped;
          ++it;
          continue;
        }
      }
      out.stopped.push_back(s->id);
      if (starting_.contains(it->first)) cancelled_.insert(it->first);
      // A replacement being built for it gives up its lookups and connects.
      if (auto r = reloadStops_.find(it->first); r != reloadStops_.end()) r->second->request();
      taken.push_back(s);
      it = sessions_.erase(it);
    }
    for (const auto& key : starting_) {
      if (!cancelled_.contains(key) && startingIDMatches(key, ids, all)) {
        cancelled_.insert(key);
        out.stopped.push_back(key);
      }
    }
    // Under `mu_`, like a resume's check before it starts a tunnel: that start either sees
    // the entry gone or was cancelled just above.
    if (forgetPending) {
      for (auto& id : forgetResumePending(ids, all)) {
        if (std::find(out.stopped.begin(), out.stopped.end(), id) == out.stopped.end()) out.stopped.push_back(std::move(id));
      }
    }
    // The starts marked cancelled give up their lookups and connects now, instead of
    // finishing first.
    for (const auto& key : cancelled_) {
      if (auto it = startStops_.find(key); it != startStops_.end()) it->second->request();
    }
  }
  for (const auto& s : taken) s->stop();
  triggerHeartbeat();
  return out;
}

std::vector<std::string> Manager::stop(const std::vector<std::string>& ids, bool all) {
  return stopMatchingLeases(ids, all, nullptr).stopped;
}

std::vector<std::string> Manager::stopAll() { return stopMatchingLeases({}, true, nullptr).stopped; }

StopOutcome Manager::stopAsked(const std::vector<std::string>& ids, bool all,
                               const std::map<std::string, std::int64_t>* expected) {
  return stopMatching(ids, all, expected, true);
}

bool Manager::askStop() {
  bool taken = handover_.stopAsked();
  stopUpdate_.fire();
  return taken;
}

bool Manager::stopping() { return handover_.stopping() || stopUpdate_.fired(); }

void Manager::closeForShutdown() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::vector<std::shared_ptr<Session>> Manager::sessions() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [_, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<ipc::SessionInfo> Manager::list() {
  bool probe = config::LoadSettings().HealthCheck;
  auto all = sessions();
  // In start order to the clock's full precision: the records carry whole seconds, and
  // sessions started within one second must not fall back to the map's order.
  std::stable_sort(all.begin(), all.end(),
                   [](const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b) {
                     return a->startedAt < b->startedAt;
                   });
  std::vector<ipc::SessionInfo> infos(all.size());
  {
    // One task per session: a probe of a port nobody answers waits out its time-out, and
    // the sessions should not queue behind each other for that.
    std::vector<std::jthread> tasks;
    tasks.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      tasks.emplace_back([&, i] { infos[i] = all[i]->info(probe); });
    }
  }
  return infos;
}

ipc::StatusInfo Manager::status() {
  ipc::StatusInfo st;
  std::lock_guard lock(mu_);
  st.pid = static_cast<int>(::getpid());
  st.version = version_;
  st.startedAt = unixSeconds(startedAt_);
  st.sessions = static_cast<int>(sessions_.size());
  st.heartbeat = hb_ != nullptr;
  st.stoppedReason = stoppedReason_;
  if (hb_) {
    auto [failures, lastErr] = hb_->health();
    if (failures > 2) st.heartbeatError = fmt::format("{} consecutive failures: {}", failures, lastErr);
  }
  st.metricsAddress = metricsAddress_;
  st.metricsError = metricsError_;
  st.metricsReported = true;
  return st;
}

void Manager::setMetricsEndpoint(std::string address, std::string error) {
  std::lock_guard lock(mu_);
  metricsAddress_ = std::move(address);
  metricsError_ = std::move(error);
}

void HeartbeatRecord::note(bool ok, SysClock::time_point at) {
  if (ok) {
    lastSuccessUnix.store(unixSeconds(at), std::memory_order_relaxed);
  } else {
    failures.fetch_add(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<Session> Manager::findSessionLocked(std::string_view selector) const {
  for (const auto& [_, s] : sessions_) {
    if (s->matches(selector)) return s;
  }
  return nullptr;
}

std::shared_ptr<Session> Manager::findSession(std::string_view selector) {
  std::lock_guard lock(mu_);
  return findSessionLocked(selector);
}

std::vector<std::string> Manager::activeTunnelIDs() {
  std::vector<std::string> out;
  for (const auto& s : sessions()) {
    if (s->active()) out.push_back(s->tunnelID);
  }
  return out;
}

std::shared_ptr<api::Client> Manager::client() {
  std::lock_guard lock(mu_);
  return client_;
}

void Manager::detachAllLeases() {
  std::lock_guard lock(mu_);
  for (const auto& [_, s] : sessions_) s->detachLease();
}

Status Manager::streamLogs(std::string_view selector, bool follow, int tail, const ipc::SendLine& send,
                           Signal& done) {
  auto s = findSession(selector);
  if (!s) return fail("no such session: " + std::string(selector));
  for (const auto& line : s->logs->snapshot(tail)) {
    if (!send(line)) return {};
  }
  if (!follow) return {};
  auto q = s->logs->subscribe();
  while (auto line = q->next(done)) {
    if (!send(*line)) break;
  }
  s->logs->unsubscribe(q);
  return {};
}

}  // namespace vdft::daemon
