// Remote commands from the service's dashboard: the polling loop, the execution of one
// command through the session manager, the crash-safe store of outcomes that makes every
// command run at most once, and the daemon restart carried out by a successor process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "daemon/handover.hpp"
#include "daemon/lease.hpp"

namespace vdft::api {
class Client;
struct RemoteCommand;
}  // namespace vdft::api

namespace vdft::daemon {

class Manager;
struct RunOptions;

struct RemoteTiming {
  std::chrono::milliseconds backoffFirst{3'000};     // after a good pass
  std::chrono::milliseconds backoffMax{30'000};      // doubling stops here
  std::chrono::milliseconds statusTrust{30'000};     // a remote-status answer is trusted this long
  std::chrono::milliseconds unavailableWait{5'000};  // between passes while remote control is off
  // Unset: the wait the service sent with the poll (3 to 30 s, 4 s otherwise).
  std::optional<std::chrono::milliseconds> pollWait;
};

// How long a stored outcome is kept and answered from, and how many are kept.
inline constexpr std::chrono::seconds kRememberedResultTTL{24 * 3600};
inline constexpr std::size_t kRememberedResultLimit = 2048;

struct RemoteContext {
  std::string dir;      // configuration directory (results, receipt, resume file)
  std::string version;  // this daemon's version, reported by a restart's successor
  WallClock now;        // unset: the system clock
  // Starts the hand-over successor with its key; unset: `vdft daemon --detached --handoff
  // --handoff-key=<key>` in `dir`.
  HandoverSpawn spawnHandoff;
  RemoteTiming timing;
  HandoverTiming handover;

  std::chrono::system_clock::time_point clock() const { return now ? now() : std::chrono::system_clock::now(); }
};

// ---- remembered results ("remote_results.json") ----

struct RememberedResult {
  std::int64_t at = 0;  // Unix seconds when stored
  std::string status;   // "succeeded" or "failed"
  Json result = Json::object();
  bool acknowledged = false;  // the service confirmed a final status
};
using RememberedResults = std::map<std::string, RememberedResult>;

std::string remoteResultsPath(const std::string& dir);
// The file's JSON form; std::nullopt for anything that is not a results table.
std::optional<RememberedResults> decodeRememberedResults(std::string_view text);
std::string encodeRememberedResults(const RememberedResults& results);
// The file, else its ".bak"; anything unreadable gives an empty table.
RememberedResults loadRememberedResults(const std::string& dir);
// ".tmp" flushed to disk, the old file kept as ".bak" until the rename succeeded.
Status writeRememberedResults(const std::string& dir, const RememberedResults& results);
// Stores an outcome (not acknowledged), dropping entries past 24 hours and all but the
// newest 2048.
Status rememberResult(const RemoteContext& ctx, const std::string& id, const std::string& status,
                      const Json& result);
// The stored outcome while it is at most 24 hours old.
std::optional<RememberedResult> rememberedResult(const RemoteContext& ctx, const std::string& id);
Status markRememberedResultAcknowledged(const RemoteContext& ctx, const std::string& id);
// Sends the stored outcome; true when the service confirmed a final status (then the entry
// is marked acknowledged).
bool ackRememberedResult(api::Client& client, const RemoteContext& ctx, const std::string& id,
                         const RememberedResult& entry);
// Acknowledges unacknowledged outcomes; at most `limit` attempts when limit > 0. `awaiting`
// (when not empty) is a command whose outcome is not known yet: its guard is left alone.
// With `cursor`, the attempts go on after the id tried last time, so an outcome the service
// keeps refusing does not hold up the others.
void flushRememberedResults(api::Client& client, const RemoteContext& ctx, int limit,
                            const std::string& awaiting = "", std::string* cursor = nullptr);
bool isTerminalRemoteStatus(std::string_view status);

// ---- commands ----

struct RemoteOutcome {
  std::string status;  // "succeeded" or "failed"
  Json result = Json::object();
  bool restart = false;  // the daemon is to hand over to a successor
};

Json failureResult(const std::string& code, const std::string& detail);
// Expiry by the service's clock: local time plus `skew` (service minus local).
bool remoteCommandExpired(const api::RemoteCommand& c, std::chrono::system_clock::duration skew,
                          std::chrono::system_clock::time_point now);
RemoteOutcome executeRemoteCommand(Manager& m, const api::RemoteCommand& c);

// ---- daemon restart ----

struct RestartReceipt {
  std::string commandID;
  std::vector<std::string> tunnelIDs;
};
std::string restartReceiptPath(const std::string& dir);
// Resume file, receipt, then the successor, which must report before the hand-over is
// committed (handover.hpp); undone on failure. The leases go over at shutdown.
Status beginRemoteRestart(Manager& m, const RemoteContext& ctx, const std::string& commandID);
std::optional<RestartReceipt> readRestartReceipt(const std::string& dir);
// How often the service may refuse a restart's outcome before its receipt is dropped (the
// outcome itself stays in the results file, still offered for a day).
inline constexpr int kRestartReceiptAckAttempts = 5;
// What the loop remembers of the receipt it is answering.
struct ReceiptProgress {
  std::string commandID;
  bool stored = false;  // the outcome is in the results file (it replaced the guard)
  int failedAcks = 0;
};
// The successor's side, in every pass once booting (and so the first resume attempt) is
// over: stores the restart's outcome once and acknowledges it, deleting the receipt when the
// service confirmed it or after kRestartReceiptAckAttempts refusals. Returns the receipt's
// command id while its outcome could not be stored ("" otherwise): its guard must not be
// reported meanwhile.
std::string completeRestartReceipt(Manager& m, api::Client& client, const RemoteContext& ctx,
                                   ReceiptProgress& progress);
RemoteOutcome restartCompletionResult(const std::vector<std::string>& expected, const std::vector<std::string>& active,
                                      const std::string& version);

// The polling loop; returns when stopUpdate fires or after handing over for a restart.
void remoteLoop(Manager& m, const std::function<void()>& shutdown, const RemoteContext& ctx);

// The real heartbeat, lease and remote-command loops as `vdft daemon` runs them.
void useBackgroundLoops(RunOptions& options, const std::string& version);
// Default options of a daemon process, with those loops.
RunOptions daemonRunOptions(const std::string& version);

}  // namespace vdft::daemon
