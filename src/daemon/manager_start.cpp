// Manager::start: select the tunnels, acquire leases where needed, build and start sessions,
// and swap them into the table without ever holding the table lock across the slow parts.
#include <fmt/format.h>

#include "api/client.hpp"
#include "base/strings.hpp"
#include "config/settings.hpp"
#include "daemon/manager.hpp"
#include "daemon/nethernet_glue.hpp"
#include "tunnel/local_dialer.hpp"

namespace vdft::daemon {

namespace {

// Listed tunnels often omit the preset's detail; a tunnel that names a preset is fetched
// whole so its session is built from the full record.
Result<api::Tunnel> hydratePreset(api::Client& client, const api::Tunnel& t) {
  if (isNetherNet(t)) return t;
  std::string slug = t.Preset ? t.Preset->Slug : "";
  if (trim(t.GamePresetID).empty() || !slug.empty()) return t;
  auto full = client.GetTunnel(t.ID);
  if (!full) return fail(Error::wrap("cannot load game preset detail", full.error()));
  if (full->ID.empty()) return fail("missing tunnel detail");
  return *full;
}

std::string localHostForTunnel(std::string_view arg, const config::Settings& settings, const api::Tunnel& t) {
  std::string host = trim(arg);
  if (!host.empty()) return host;
  return config::LocalTarget(settings, t.ID);
}

// Between a hand-over's resume file and its end: what starts now would not be in the file.
constexpr std::string_view kRestarting = "the daemon is restarting; try again in a moment";

}  // namespace

std::vector<api::Tunnel> matchTunnels(const std::vector<api::Tunnel>& tunnels,
                                      const std::vector<std::string>& selectors) {
  std::vector<api::Tunnel> out;
  std::vector<bool> taken(tunnels.size(), false);
  for (const auto& raw : selectors) {
    std::string sel = toLower(trim(raw));
    if (sel.empty()) continue;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
      if (taken[i]) continue;
      if (startsWith(toLower(tunnels[i].ID), sel) || equalFold(tunnels[i].Name, raw)) {
        taken[i] = true;
        out.push_back(tunnels[i]);
      }
    }
  }
  return out;
}

Result<StartOutcome> Manager::start(const std::vector<std::string>& selectors, bool all, std::string_view localHost) {
  StartOutcome out = startTunnels(selectors, all, localHost);
  if (out.error) return fail(*out.error);
  return out;
}

StartOutcome Manager::startTunnels(const std::vector<std::string>& selectors, bool all, std::string_view localHost,
                                   bool onlyResumePending) {
  StartOutcome out;
  auto fail = [&out](Error e) {
    out.error = std::move(e);
    return out;
  };
  if (restarting()) return fail(Error(std::string(kRestarting), "restarting"));
  if (auto st = reloadClient(); !st) return fail(st.error());
  if (auto st = tunnel::validateLocalHost(localHost); !st) return fail(st.error());

  std::shared_ptr<api::Client> client;
  config::Credentials creds;
  {
    std::lock_guard lock(mu_);
    client = client_;
    if (creds_) creds = *creds_;
  }
  if (!client) return fail(Error("not logged in - run 'vdft login' first"));

  auto list = client->ListTunnels();
  if (!list) return fail(list.error());
  out.listed = true;
  if (!list->PlanName.empty() && list->PlanName != creds.PlanName) {
    // Through the same-login guard: the file may hold a token refreshed since we read it.
    std::string plan = list->PlanName;
    (void)config::UpdateIfSameLogin(creds, [&](config::Credentials& file) {
      file.PlanName = plan;
      return true;
    });
    creds.PlanName = plan;
    std::lock_guard lock(mu_);
    if (creds_ && creds_->UserID == creds.UserID && creds_->DeviceID == creds.DeviceID) creds_->PlanName = plan;
  }

  std::vector<api::Tunnel> enabled;
  for (const auto& t : list->Tunnels) {
    if (t.Status == "active") enabled.push_back(t);
  }
  config::Settings settings = config::LoadSettings();
  std::vector<api::Tunnel> chosen = all ? enabled : matchTunnels(enabled, selectors);
  if (chosen.empty()) return fail(Error("no matching enabled tunnels"));

  ReconnectPolicy policy = reconnectPolicyFor({list->PlanName, creds.PlanName});
  EndpointResolver base = makeEndpointResolver(client);
  {
    std::lock_guard lock(mu_);
    stoppedReason_.clear();
  }

  for (const auto& t : chosen) out.names[t.ID] = t.Name;
  // Before anything starts: a stop by name that waited for these names applies now.
  if (onlyResumePending) learnResumeNames(out.names);
  for (const auto& listed : chosen) {
    auto hydrated = hydratePreset(*client, listed);
    if (!hydrated) {
      out.errors.push_back(fmt::format("{}: {}", shortName(listed), hydrated.error().message()));
      out.failedTunnels.push_back(listed.ID);
      continue;
    }
    api::Tunnel t = std::move(*hydrated);
    std::string name = shortName(t);
    std::string host = localHostForTunnel(localHost, settings, t);
    if (auto st = tunnel::validateLocalHost(host); !st) {
      out.errors.push_back(fmt::format("{}: invalid saved local target: {}", name, st.error().message()));
      out.failedTunnels.push_back(t.ID);
      continue;
    }

    const std::string key = sessionID(t.ID);
    std::shared_ptr<Session> existing, removed;
    std::shared_ptr<StartStop> startStop;  // a `stop` of this tunnel meanwhile gives the start up
    bool replacing = false;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(key);
      if (closed_ || restarting()) {
        out.errors.push_back(name + ": " + (closed_ ? std::string("the daemon is stopping") : std::string(kRestarting)));
        out.failedTunnels.push_back(t.ID);
        continue;
      }
      // Checked under `mu_`: a stop that dropped it either came first (nothing starts) or
      // finds the key starting and cancels it.
      if (onlyResumePending && !resumePendingHas(t.ID)) continue;
      if (starting_.contains(key)) {
        out.errors.push_back(name + ": already starting");
        out.failedTunnels.push_back(t.ID);
        continue;
      }
      if (it != sessions_.end() && it->second->active()) {
        std::string wanted = host.empty() ? trim(t.LocalHost) : host;
        if (it->second->matchesLocalHost(wanted)) {
          existing = it->second;
        } else {
          replacing = true;
          starting_.insert(key);
          startStop = startStops_[key] = std::make_shared<StartStop>(abandonStarts_.get_token());
          cancelled_.erase(key);
        }
      } else {
        if (t.RunningElsewhere(creds.DeviceID)) {
          out.errors.push_back(name + ": already running on another device; stop it there first");
          out.failedTunnels.push_back(t.ID);
          continue;
        }
        if (it != sessions_.end()) {
          removed = it->second;
          sessions_.erase(it);
        }
        starting_.insert(key);
        startStop = startStops_[key] = std::make_shared<StartStop>(abandonStarts_.get_token());
        cancelled_.erase(key);
      }
    }
    if (existing) {
      out.started.push_back(existing->info(false));
      out.startedTunnels.push_back(t.ID);
      continue;
    }
    if (removed) removed->stop();

    std::optional<api::RuntimeLease> lease;
    EndpointResolver resolver = base;
    auto holder = std::make_shared<LeaseHolder>();
    if (isLeased(t)) {
      auto acquired = client->AcquireRuntimeLease(t.ID);
      if (!acquired) {
        std::lock_guard lock(mu_);
        starting_.erase(key);
        startStops_.erase(key);
        cancelled_.erase(key);
        out.errors.push_back(fmt::format("{}: {}", name, acquired.error().message()));
        out.failedTunnels.push_back(t.ID);
        continue;
      }
      lease = *acquired;
      t.ControlToken = lease->ControlToken;
      holder->attach(client, *lease);
      resolver = leasedResolver(base, holder, options_.lease);
    }

    auto s = newSession(SessionParams{.policy = policy,
                                      .resolver = resolver,
                                      .host = host,
                                      .tunnel = t,
                                      .container = container_,
                                      .runners = options_.runners,
                                      .lease = holder,
                                      .abandon = startStop->token()});
    s->apiClient = client;

    if (auto st = s->start(); !st) {
      if (replacing && lease) {
        // The acquisition may have superseded the running session's lease: that session goes
        // on under the new one instead of renewing a lease the service has cancelled.
        std::shared_ptr<Session> kept;
        {
          std::lock_guard lock(mu_);
          if (auto it = sessions_.find(key); it != sessions_.end()) kept = it->second;
        }
        if (kept) (void)keepUnderNewestLease(*kept, *s);
      }
      s->releaseLease();
      bool stopped;
      {
        std::lock_guard lock(mu_);
        // A `stop` or the daemon's shutdown meanwhile gave the start up: that is why it
        // failed, whichever of the two was seen first.
        stopped = cancelled_.contains(key) || startStop->token().stop_requested();
        starting_.erase(key);
        startStops_.erase(key);
        cancelled_.erase(key);
      }
      if (stopped) out.errors.push_back(s->label + ": stopped while starting");
      else out.errors.push_back(fmt::format("{}: {}", s->label, st.error().message()));
      out.failedTunnels.push_back(t.ID);
      continue;
    }

    std::shared_ptr<Session> stopNew, stopOld;
    std::shared_ptr<Session> winner;
    bool cancelled = false;
    std::string refused;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(key);
      // A shutdown under way takes nothing into the table: what it stops is already out. Nor
      // does a hand-over that began meanwhile: its resume file does not list this tunnel.
      if (closed_) refused = "the daemon is stopping";
      else if (restarting()) refused = kRestarting;
      if (cancelled_.contains(key) || !refused.empty()) {
        cancelled_.erase(key);
        starting_.erase(key);
        startStops_.erase(key);
        stopNew = s;
        cancelled = true;
      } else if (it != sessions_.end() && it->second->active() && replacing) {
        stopOld = it->second;
        it->second = s;
        commitNetherNet(*s);
        starting_.erase(key);
        startStops_.erase(key);
        winner = s;
      } else if (it != sessions_.end() && it->second->active()) {
        starting_.erase(key);
        startStops_.erase(key);
        stopNew = s;
        winner = it->second;
      } else {
        // A session that ended meanwhile is displaced here; it still has a lease to give back.
        if (it != sessions_.end()) stopOld = it->second;
        sessions_[key] = s;
        commitNetherNet(*s);
        starting_.erase(key);
        startStops_.erase(key);
        winner = s;
      }
    }
    if (stopOld) {
      if (!s->leaseIdentity().id.empty()) stopOld->detachLease();
      stopOld->stop();
    }
    if (stopNew) stopNew->stop();
    if (cancelled) {
      out.errors.push_back(s->label + ": " + (refused.empty() ? std::string("stopped while starting") : refused));
    } else if (winner) {
      out.started.push_back(winner->info(false));
      out.startedTunnels.push_back(t.ID);
    }
  }

  triggerHeartbeat();
  if (out.started.empty() && !out.errors.empty()) return fail(Error("failed to start: " + join(out.errors, "; ")));
  return out;
}

}  // namespace vdft::daemon
