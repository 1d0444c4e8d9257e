// One remote command carried out through the session manager, and the daemon restart a
// remote command asks for (resume file + receipt + hand-over successor).
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/remote_command.hpp"
#include "api/time_text.hpp"
#include "base/file.hpp"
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
  auto out = m.stopMatchingLeases({c.TunnelID}, false, exp.check ? &exp.leases : nullptr);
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
    auto out = m.stopMatchingLeases({}, true, &exp.leases);
    if (out.busy) {
      return failed("lease_transition_in_progress", "one or more tunnel leases are changing locally; retry the command");
    }
    return RemoteOutcome{"succeeded", Json{{"stopped", out.stopped.size()}, {"skipped_newer", out.skipped}}, false};
  }
  std::size_t count = m.sessions().size();
  (void)m.stopAll();
  return RemoteOutcome{"succeeded", Json{{"stopped", count}}, false};
}

std::optional<RestartReceipt> readReceipt(const std::string& dir) {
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
    (void)m.stop({c.TunnelID}, false);
    return startOutcome(m, c.TunnelID);
  }
  if (a == "stop_all") return stopEverything(m, c);
  if (a == "restart_agent") return RemoteOutcome{"succeeded", Json{{"restarted", true}}, true};
  return failed("unsupported_command", "unsupported command: " + a);
}

std::string restartReceiptPath(const std::string& dir) { return joinPath(dir, "remote_restart.json"); }

Status beginRemoteRestart(Manager& m, const RemoteContext& ctx, const std::string& commandID) {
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
  Status spawned = ctx.spawnHandoff ? ctx.spawnHandoff() : spawnHandoff(SpawnOptions{.dir = ctx.dir});
  if (!spawned) {
    (void)removeFile(restartReceiptPath(ctx.dir));
    m.abandonHandoverResume(ctx.dir);
    return spawned;
  }
  m.detachAllLeases();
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

std::string completeRestartReceipt(Manager& m, api::Client& client, const RemoteContext& ctx) {
  auto receipt = readReceipt(ctx.dir);
  if (!receipt || receipt->commandID.empty()) return "";
  // The resumed tunnels are still being brought back: the outcome is not known yet (and the
  // guard stored before the restart must not be reported meanwhile).
  if (!m.resumePending().empty()) return receipt->commandID;
  auto out = restartCompletionResult(receipt->tunnelIDs, m.activeTunnelIDs(), ctx.version);
  if (auto st = rememberResult(ctx, receipt->commandID, out.status, out.result); !st) return "";
  auto stored = rememberedResult(ctx, receipt->commandID);
  if (!stored) return "";
  if (ackRememberedResult(client, ctx, receipt->commandID, *stored)) (void)removeFile(restartReceiptPath(ctx.dir));
  return "";
}

}  // namespace vdft::daemon
