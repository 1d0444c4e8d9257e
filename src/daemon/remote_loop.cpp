// The remote-command polling loop, and the wiring of the real background loops into the
// daemon process.
#include <exception>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/remote_command.hpp"
#include "api/time_text.hpp"
#include "base/log.hpp"
#include "config/paths.hpp"
#include "daemon/heartbeat.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/manager.hpp"
#include "daemon/remote.hpp"

namespace vdft::daemon {

namespace {

using std::chrono::milliseconds;

// Outcomes travel through the results file and the service as JSON text; text that is not
// valid UTF-8 (an error message quoting raw bytes) would make encoding throw later.
Json cleanJson(const Json& j) {
  if (!j.is_object()) return Json::object();
  return Json::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

enum class Handled { Done, Restarting };

Handled handleCommand(Manager& m, api::Client& client, const RemoteContext& ctx, const api::RemoteCommand& c,
                      std::chrono::system_clock::duration skew) {
  // 1. Seen before: answer from storage, never run again.
  if (auto stored = rememberedResult(ctx, c.ID)) {
    (void)ackRememberedResult(client, ctx, c.ID, *stored);
    return Handled::Done;
  }
  // 2. Expired by the service's clock.
  if (remoteCommandExpired(c, skew, ctx.clock())) {
    (void)client.AckRemoteCommand(c.ID, "failed",
                                  failureResult("command_expired", "command expired before local execution"));
    return Handled::Done;
  }
  // 3. Claim it.
  auto running = client.AckRemoteCommand(c.ID, "running", Json::object());
  if (!running || running->Status != "running") return Handled::Done;
  // 4. The guard: a crash from here on is reported instead of running the command again.
  if (auto st = rememberResult(ctx, c.ID, "failed",
                               failureResult("execution_interrupted", "the previous execution did not finish cleanly"));
      !st) {
    logf("remote command {}: could not store the execution guard: {}", c.ID, st.error().message());
    (void)client.AckRemoteCommand(
        c.ID, "failed", failureResult("dedup_storage_unavailable", "could not persist the command execution guard"));
    return Handled::Done;
  }
  // 5. Run it.
  RemoteOutcome out = executeRemoteCommand(m, c);
  if (out.status == "succeeded" && out.restart) {
    auto begun = beginRemoteRestart(m, ctx, c.ID);
    if (begun) return Handled::Restarting;  // the guard stays; the successor replaces it
    out = RemoteOutcome{"failed", failureResult("restart_failed", begun.error().message()), false};
  }
  out.result = cleanJson(out.result);
  // 6. Store the outcome, or answer directly when storing fails.
  if (auto st = rememberResult(ctx, c.ID, out.status, out.result); !st) {
    logf("remote command {}: could not store the outcome: {}", c.ID, st.error().message());
    (void)client.AckRemoteCommand(c.ID, out.status, out.result);
  }
  // 7. Acknowledge what is stored.
  if (auto stored = rememberedResult(ctx, c.ID)) (void)ackRememberedResult(client, ctx, c.ID, *stored);
  return Handled::Done;
}

bool serviceCode(const Error& e, std::initializer_list<std::string_view> codes) {
  const api::APIError* a = api::asAPIError(e);
  if (!a) return false;
  for (auto c : codes) {
    if (a->ErrorCode == c) return true;
  }
  return false;
}

}  // namespace

void remoteLoop(Manager& m, const std::function<void()>& shutdown, const RemoteContext& ctx) {
  const RemoteTiming& t = ctx.timing;
  milliseconds backoff = t.backoffFirst;
  std::shared_ptr<api::Client> previous;
  std::chrono::steady_clock::time_point trustedUntil{};
  bool available = false;
  std::chrono::system_clock::duration skew{0};
  Signal& stop = m.stopUpdate();

  auto backOff = [&] {
    backoff = std::min(backoff * 2, t.backoffMax);
    return stop.waitFor(backoff);
  };

  while (!stop.fired()) {
    auto client = m.client();
    if (!client) {
      if (stop.waitFor(backoff)) return;
      continue;
    }
    if (client != previous) {
      trustedUntil = {};
      available = false;
      previous = client;
    }
    try {
      std::string awaiting = completeRestartReceipt(m, *client, ctx);
      flushRememberedResults(*client, ctx, 1, awaiting);

      if (std::chrono::steady_clock::now() >= trustedUntil) {
        auto st = client->GetRemoteStatus();
        if (!st) {
          if (backOff()) return;
          continue;
        }
        available = st->Enabled && st->Available;
        trustedUntil = std::chrono::steady_clock::now() + t.statusTrust;
        backoff = t.backoffFirst;
      }
      if (!available) {
        if (stop.waitFor(t.unavailableWait)) return;
        continue;
      }

      api::RemotePoll poll = client->PollRemoteCommand();
      if (poll.Err) {
        if (serviceCode(*poll.Err, {"feature_not_available", "remote_control_disabled"})) {
          available = false;
          trustedUntil = std::chrono::steady_clock::now() + t.statusTrust;
        }
        if (backOff()) return;
        continue;
      }
      if (poll.ServerTime != api::SysTime{}) skew = api::diffClamped(poll.ServerTime, ctx.clock());
      if (poll.Command) {
        if (handleCommand(m, *client, ctx, *poll.Command, skew) == Handled::Restarting) {
          shutdown();
          return;
        }
      }
      if (stop.waitFor(t.pollWait.value_or(poll.Delay))) return;
      backoff = t.backoffFirst;
    } catch (const std::exception& e) {
      // Nothing a service sends may end the loop; a command already guarded is answered
      // from storage on a later pass.
      logf("remote commands: {}", e.what());
      if (backOff()) return;
    }
  }
}

void useBackgroundLoops(RunOptions& options, const std::string& version) {
  options.manager.startHeartbeat = heartbeatStarter();
  options.loops.lease = [](Manager& m) { leaseLoop(m); };
  std::string dir = options.dir;
  options.loops.remote = [dir, version](Manager& m, const std::function<void()>& shutdown) {
    RemoteContext ctx;
    ctx.dir = dir.empty() ? config::Dir() : dir;
    ctx.version = version;
    remoteLoop(m, shutdown, ctx);
  };
}

RunOptions daemonRunOptions(const std::string& version) {
  RunOptions o;
  useBackgroundLoops(o, version);
  return o;
}

}  // namespace vdft::daemon
