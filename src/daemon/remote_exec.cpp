// One remote command carried out through the session manager, and the daemon restart a
// remote command asks for (resume file + receipt + hand-over successor).
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/remote_command.hpp"
#include "api/time_text.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/json.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/manager.hpp"
#include "daemon/remote.hpp"

namespace vdft::daemon {

namespace {

RemoteOutcome failed(const std::string& code, const std::string& detail) {
  return RemoteOutcome{"failed", failureResult(code, detail), false};
}

RemoteOutcome startOutcome(Manager& m, const std::string& tunnelID) {
  auto r = m.start({tunnelID}, false, "");
  if (!r) return failed("command_failed", r.error().message());
  return RemoteOutcome{"succeeded", Json{{"started", r->started.size()}}, false};
}

RemoteOutcome stopOne(Manager& m, const api::RemoteCommand& c) {
  auto exp = expectedLeases(&c);
  if (exp.err) return failed("invalid_lease_snapshot", exp.err->message());
  auto out = m.stopAsked({c.TunnelID}, false, exp.check ? &exp.leases : nullptr);
  if (exp.check) {
    if (out.busy) return failed("lease_transition_in_progress", "the tunnel lease is changing locally; retry the command");
    if (out.skipped > 0 && out.stopped.empty()) {
      return failed("stale_lease_generation", "the tunnel lease changed after this command was queued");
    }
  }
  return RemoteOutcome{"succeeded", Json{{"stopped", out.stopped.size()}}, false};
}

RemoteOutcome stopEverything(Manager& m, const api::RemoteCommand& c) {
  auto exp = expectedLeases(&c);
  if (exp.err) return failed("invalid_lease_snapshot", exp.err->message());
  if (exp.check) {
    auto out = m.stopAsked({}, true, &exp.leases);
    if (out.busy) {
      return failed("lease_transition_in_progress", "one or more tunnel leases are changing locally; retry the command");
    }
    return RemoteOutcome{"succeeded", Json{{"stopped", out.stopped.size()}, {"skipped_newer", out.skipped}}, false};
  }
  // The sessions in the table, and the tunnels still owed to a resume, which are dropped too
  // (each counted once).
  std::set<std::string> counted;
  for (const auto& s : m.sessions()) counted.insert(s->id);
  std::set<std::string> owed;
  for (const auto& e : m.resumePending()) owed.insert(sessionID(e.tunnelID));
  for (const auto& id : m.stopAsked({}, true).stopped) {
    if (owed.contains(id)) counted.insert(id);
  }
  return RemoteOutcome{"succeeded", Json{{"stopped", counted.size()}}, false};
}

}  // namespace

std::optional<RestartReceipt> readRestartReceipt(const std::string& dir) {
  auto text = readFile(restartReceiptPath(dir));
  if (!text) return std::nullopt;
  auto parsed = parseJson(*text);
  if (!parsed) return std::nullopt;
  try {
    const Json& j = *parsed;
    if (!j.is_object()) return std::nullopt;
    RestartReceipt r;
    if (auto v = j.find("command_id"); v != j.end() && v->is_string()) r.commandID = v->get<std::string>();
    if (auto v = j.find("tunnel_ids"); v != j.end() && !v->is_null()) {
      if (!v->is_array()) return std::nullopt;
      for (const auto& id : *v) {
        if (!id.is_string()) return std::nullopt;
        r.tunnelIDs.push_back(id.get<std::string>());
      }
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

Status writeReceipt(const std::string& dir, const RestartReceipt& r) {
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  OrderedJson j;
  j["command_id"] = r.commandID;
  j["tunnel_ids"] = OrderedJson::array();
  for (const auto& id : r.tunnelIDs) j["tunnel_ids"].push_back(id);
  return writeFileAtomic(restartReceiptPath(dir), j.dump(2) + "\n", 0600);
}

}  // namespace

Json failureResult(const std::string& code, const std::string& detail) {
  return Json{{"code", code}, {"detail", detail}};
}

bool remoteCommandExpired(const api::RemoteCommand& c, std::chrono::system_clock::duration skew,
                          std::chrono::system_clock::time_point now) {
  if (c.ExpiresAt.empty()) return false;
  auto expires = api::parseRFC3339(c.ExpiresAt);
  if (!expires) return true;
  return !(api::addClamped(now, skew) < *expires);
}

RemoteOutcome executeRemoteCommand(Manager& m, const api::RemoteCommand& c) {
  const std::string& a = c.Action;
  if (a == "start") return startOutcome(m, c.TunnelID);
  if (a == "stop") return stopOne(m, c);
  if (a == "restart") {
    (void)m.stopAsked({c.TunnelID}, false);
    return startOutcome(m, c.TunnelID);
  }
  if (a == "stop_all") return stopEverything(m, c);
  if (a == "restart_agent") return RemoteOutcome{"succeeded", Json{{"restarted", true}}, true};
  return failed("unsupported_command", "unsupported command: " + a);
}

std::string restartReceiptPath(const std::string& dir) { return joinPath(dir, "remote_restart.json"); }

Status beginRemoteRestart(Manager& m, const RemoteContext& ctx, const std::string& commandID) {
  if (m.stopping()) return fail(Error("the daemon is stopping", "stopping"));
  // A self-update may be handing over already (or swapping the executable for one).
  HandoverClaim claim(m.handover());
  if (!claim.held()) {
    if (m.stopping()) return fail(Error("the daemon is stopping", "stopping"));
    return fail(Error(handoverBusy().message() + "; retry the command", "handover_busy"));
  }
  // Every active session with its local host, and what this daemon's own resume has not
  // brought back yet: the successor owes all of them.
  auto entries = m.resumeSet();
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.tunnelID);
  if (auto st = m.saveHandoverResume(ctx.dir, entries); !st) return st;
  if (auto st = writeReceipt(ctx.dir, RestartReceipt{commandID, ids}); !st) {
    m.abandonHandoverResume(ctx.dir);
    return st;
  }
  HandoverSpawn spawn = ctx.spawnHandoff;
  if (!spawn) {
    spawn = [dir = ctx.dir](const std::string& key) { return spawnHandoff(key, SpawnOptions{.dir = dir}); };
  }
  if (auto st = handOver(m, ctx.dir, spawn, ctx.handover); !st) {
    (void)removeFile(restartReceiptPath(ctx.dir));
    m.abandonHandoverResume(ctx.dir);
    return fail(Error(st.error().message(), st.error().code()));
  }
  claim.keep();
  return {};
}

RemoteOutcome restartCompletionResult(const std::vector<std::string>& expected, const std::vector<std::string>& active,
                                      const std::string& version) {
  std::set<std::string> now(active.begin(), active.end());
  std::vector<std::string> missing;
  for (const auto& id : expected) {
    if (!now.contains(id)) missing.push_back(id);
  }
  std::sort(missing.begin(), missing.end());
  if (missing.empty()) {
    return RemoteOutcome{"succeeded", Json{{"restarted", true}, {"version", version}, {"restored", expected.size()}},
                         false};
  }
  Json r = failureResult("restart_restore_failed", "the replacement daemon could not restore every tunnel");
  r["missing_tunnel_ids"] = missing;
  r["version"] = version;
  return RemoteOutcome{"failed", r, false};
}

std::string completeRestartReceipt(Manager& m, api::Client& client, const RemoteContext& ctx,
                                   ReceiptProgress& progress) {
  auto receipt = readRestartReceipt(ctx.dir);
  if (!receipt || receipt->commandID.empty()) {
    progress = {};
    return "";
  }
  const std::string& id = receipt->commandID;
  if (progress.commandID != id) progress = ReceiptProgress{id};
  auto done = [&] {
    (void)removeFile(restartReceiptPath(ctx.dir));
    progress = {};
  };
  // The first resume attempt is over (this runs after booting): what it brought back is the
  // outcome, whatever a later retry still restores.
  RemoteOutcome out = restartCompletionResult(receipt->tunnelIDs, m.activeTunnelIDs(), ctx.version);
  if (!progress.stored) {
    if (auto st = rememberResult(ctx, id, out.status, out.result); st) {
      progress.stored = true;
    } else {
      // Told straight away, as any outcome that cannot be stored.
      logf("remote restart {}: could not store the outcome: {}", id, st.error().message());
      auto acked = client.AckRemoteCommand(id, out.status, out.result);
      if (acked && isTerminalRemoteStatus(acked->Status)) {
        done();
        return "";
      }
      if (++progress.failedAcks >= kRestartReceiptAckAttempts) done();
      return progress.commandID;
    }
  }
  auto stored = rememberedResult(ctx, id);
  if (!stored) {
    done();  // past a day: nothing left to report
    return "";
  }
  if (ackRememberedResult(client, ctx, id, *stored)) {
    done();
    return "";
  }
  if (++progress.failedAcks >= kRestartReceiptAckAttempts) {
    logf("remote restart {}: the service did not take its outcome after {} attempts; receipt dropped", id,
         kRestartReceiptAckAttempts);
    done();
  }
  return "";
}

}  // namespace vdft::daemon
