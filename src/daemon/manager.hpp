// The daemon's session table and every operation on it: start, stop, list, status, log
// streaming, and the credential reload each start performs.
//
// Locks: `reloadMu_` (a whole credential reload) before `mu_` (the table, the start marks,
// the credentials and client, the heartbeat handle); session lease locks, runner locks, log
// buffer locks and `resumeMu_` (the resume set, taken under `mu_` by stops and resume starts)
// are innermost. `mu_` is never held across a service call, a runner start
// or a session stop: sessions taken out of the table are stopped after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "config/credentials.hpp"
#include "daemon/handover.hpp"
#include "daemon/lease.hpp"
#include "daemon/session.hpp"
#include "daemon/reload_tasks.hpp"
#include "ipc/records.hpp"
#include "ipc/server.hpp"

namespace vdft::api {
class Client;
}

namespace vdft::daemon {

// The running heartbeat loop as the manager sees it; the loop itself is built elsewhere.
class Heartbeat {
 public:
  virtual ~Heartbeat() = default;
  // Asks for a beat now; never waits.
  virtual void trigger() = 0;
  // Ends the loop; idempotent.
  virtual void stop() = 0;
  // Consecutive failures and the last failure's text.
  virtual std::pair<int, std::string> health() const = 0;
};

// What the metrics endpoint reports about the heartbeat, over every heartbeat loop the
// daemon runs. Atomics: the loop writes, the endpoint reads, neither waits.
struct HeartbeatRecord {
  std::atomic<std::int64_t> lastSuccessUnix{0};  // 0: none yet
  std::atomic<std::uint64_t> failures{0};
  void note(bool ok, SysClock::time_point at);
};

class Manager;
using HeartbeatStarter = std::function<std::shared_ptr<Heartbeat>(Manager& m, std::shared_ptr<api::Client> client,
                                                                  const std::string& deviceID)>;
using ClientFactory = std::function<std::shared_ptr<api::Client>(const config::Credentials& creds)>;

struct ManagerOptions {
  RunnerFactory runners{};             // unset: real tunnel runners
  ClientFactory makeClient{};          // unset: the authenticated client of the credentials
  HeartbeatStarter startHeartbeat{};   // unset: no heartbeat loop
  std::optional<bool> container{};     // unset: detected from the environment
  std::shared_ptr<Notifier> notifier{};  // unset: no notifications from the manager
  LeaseTiming lease{};                 // renewal window and clock
};

struct StartOutcome {
  std::vector<ipc::SessionInfo> started;
  std::vector<std::string> errors;
  // What became of each chosen tunnel, by tunnel id (the resume file retries the failed).
  std::vector<std::string> startedTunnels;  // running now, started or already running
  std::vector<std::string> failedTunnels;   // did not start (not counting stopped-while-starting)
  std::map<std::string, std::string> names;  // tunnel id to name, for every tunnel chosen
  bool listed = false;                      // the account's tunnels could be listed
  std::optional<Error> error;               // the overall error (startTunnels only)
};

// One tunnel a predecessor asks its successor to bring back, with the local host it ran on
// ("" = the tunnel's own or its saved target) and its name as last known ("" when not
// known yet), so that a stop by name finds it before it runs again.
struct ResumeEntry {
  std::string tunnelID;
  std::string localHost;
  std::string name{};
  bool operator==(const ResumeEntry&) const = default;
};
// For test failure messages: {tunnel id, local host, name}.
void PrintTo(const ResumeEntry& e, std::ostream* os);
// Whether a stop's selector names this entry, by the rules a session is matched by (session
// ID, tunnel ID prefix, name, label).
bool resumeEntryMatches(const ResumeEntry& e, std::string_view selector);

struct StopOutcome {
  std::vector<std::string> stopped;
  int skipped = 0;
  bool busy = false;
};

class Manager {
 public:
  explicit Manager(std::string version, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& version() const { return version_; }
  SysClock::time_point startedAt() const { return startedAt_; }
  // Fired when the daemon shuts down; ends the background loops.
  Signal& stopUpdate() { return stopUpdate_; }

  // Starts the selected tunnels (all enabled ones with `all`). An overall error is returned
  // as the error; per-tunnel failures travel in `errors`.
  Result<StartOutcome> start(const std::vector<std::string>& selectors, bool all, std::string_view localHost);
  // The same, with the overall error inside the outcome instead of replacing it. With
  // `onlyResumePending`, a tunnel no longer owed to the resume (a stop dropped it) is skipped.
  StartOutcome startTunnels(const std::vector<std::string>& selectors, bool all, std::string_view localHost,
                            bool onlyResumePending = false);

  // Stops matching sessions and cancels matching starts. With `expected` (lease id to
  // generation), only sessions holding one of those leases are stopped.
  StopOutcome stopMatchingLeases(const std::vector<std::string>& ids, bool all,
                                 const std::map<std::string, std::int64_t>* expected);
  std::vector<std::string> stop(const std::vector<std::string>& ids, bool all);
  std::vector<std::string> stopAll();
  // A stop the user asked for (IPC "stop", the dashboard's stop, stop_all and restart): the
  // same, and the tunnels it names that are still to be resumed are dropped too, their
  // session ids added to `stopped`. Nothing is dropped when the stop was refused as busy.
  StopOutcome stopAsked(const std::vector<std::string>& ids, bool all,
                        const std::map<std::string, std::int64_t>* expected = nullptr);

  std::vector<ipc::SessionInfo> list();
  ipc::StatusInfo status();
  Status streamLogs(std::string_view selector, bool follow, int tail, const ipc::SendLine& send, Signal& done);

  std::shared_ptr<Session> findSession(std::string_view selector);
  std::vector<std::string> activeTunnelIDs();
  std::vector<std::shared_ptr<Session>> sessions();

  // Re-reads the credentials and rebuilds the service client; a changed identity stops
  // every session first.
  Status reloadClient();
  void triggerHeartbeat();
  void stopHeartbeat();
  // Forgets every session's lease without telling the service (hand-over to a successor).
  void detachAllLeases();

  HeartbeatRecord& heartbeatRecord() { return heartbeatRecord_; }
  // Where the metrics endpoint listens and why it does not, for `status`.
  void setMetricsEndpoint(std::string address, std::string error);

  // The current service client (null before the first successful reload).
  std::shared_ptr<api::Client> client();

  // Heartbeat callbacks (reload.cpp): the service stopped this device; the epochs and
  // statuses of the account's tunnels; one tunnel's configuration rebuilt and swapped in.
  void onDeviceStopped(const std::string& reason);
  void onTunnelEpochs(const std::map<std::string, std::int64_t>& epochs,
                      const std::map<std::string, std::string>& statuses, bool complete);
  void reloadTunnelConfig(const std::string& id, const std::string& tunnelID, std::int64_t epoch);

  // One lease renewal pass over every session (lease.cpp).
  void renewRuntimeLeases();
  const LeaseTiming& leaseTiming() const { return options_.lease; }

  // Resume (resume.cpp). The tunnels a predecessor asked this daemon to bring back that are
  // not running yet; setting them rewrites "resume.json" in `dir` to match (removing it when
  // none remain), unless a hand-over of this daemon has written it meanwhile.
  std::vector<ResumeEntry> resumePending();
  void setResumePending(std::vector<ResumeEntry> entries, const std::string& dir);
  // What a hand-over leaves for the successor: every active session with its local host,
  // then the tunnels still pending from this daemon's own resume.
  std::vector<ResumeEntry> resumeSet();
  // Writes `entries` as the successor's resume file; from then on only a hand-over writes it,
  // and until the hand-over is called off no start goes ahead ("the daemon is restarting").
  Status saveHandoverResume(const std::string& dir, const std::vector<ResumeEntry>& entries);
  // The hand-over goes ahead: the successor's file is written again from what runs and is
  // pending now, so a stop since it was first written holds.
  void rewriteHandoverResume(const std::string& dir);
  // The hand-over did not happen: the file goes back to what is still pending here.
  void abandonHandoverResume(const std::string& dir);
  // Between saveHandoverResume and the hand-over being called off.
  bool restarting();
  // The user stopped these tunnels (selectors as "stop" takes them): no resume brings them
  // back. Returns the session ids of the entries dropped. A selector that names none of them
  // while some have no known name yet is kept and tried again once their names are known.
  std::vector<std::string> forgetResumePending(const std::vector<std::string>& ids, bool all);
  // A resume attempt has learnt the names of its tunnels (tunnel id to name): the entries
  // take them, and those a kept stop selector names are dropped before anything starts.
  void learnResumeNames(const std::map<std::string, std::string>& names);
  // After an attempt: `left` is what is still to start, less what a stop dropped meanwhile;
  // the file is rewritten to match. True when nothing is left.
  bool retainResumePending(std::vector<ResumeEntry> left, const std::string& dir);
  // Taken under `mu_` by a resume's start (resumeMu_ is innermost).
  bool resumePendingHas(const std::string& tunnelID);

  // Stops and hand-overs (handover.hpp). A stop the user asked for ends the background loops
  // at their next step, and no hand-over goes ahead after it.
  // False when the daemon had already settled on a hand-over (HandoverGate::stopAsked); the
  // loops end all the same.
  bool askStop();
  // A stop was asked or the daemon is shutting down.
  bool stopping();
  HandoverGate& handover() { return handover_; }
  // From now on no start puts a session into the table: the daemon is shutting down.
  void closeForShutdown();

  // Waits for the stops and reloads the heartbeat callbacks started in tasks of their own.
  void waitBackgroundTasks() { tasks_.wait(); }

 private:
  void ensureHeartbeatLocked();
  StopOutcome stopMatching(const std::vector<std::string>& ids, bool all,
                           const std::map<std::string, std::int64_t>* expected, bool forgetPending);
  std::shared_ptr<Session> findSessionLocked(std::string_view selector) const;

  const std::string version_;
  const SysClock::time_point startedAt_;
  ManagerOptions options_;
  bool container_ = false;

  std::mutex reloadMu_;
  std::mutex mu_;  // guards every field below
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::set<std::string> starting_;
  std::set<std::string> cancelled_;
  std::optional<config::Credentials> creds_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<Heartbeat> hb_;
  std::string hbDevice_, hbUser_, hbWorkspace_;
  std::string stoppedReason_;
  std::set<std::string> syncing_;  // session ids with a configuration reload under way
  std::string metricsAddress_, metricsError_;

  std::mutex resumeMu_;  // innermost: guards the four below and every write of the resume file
  std::vector<ResumeEntry> resumePending_;
  std::string resumeDir_;  // where the pending set's file lives
  bool handingOver_ = false;
  std::vector<std::string> pendingStops_;  // stop selectors that waited for entries' names

  HandoverGate handover_;
  bool closed_ = false;  // under mu_: closeForShutdown

  // One start or reload under way: its session's `abandon`, requested by a `stop` of the
  // tunnel and by the daemon's shutdown.
  class StartStop {
   public:
    explicit StartStop(std::stop_token shutdown)
        : onShutdown_(std::move(shutdown), Request{&source_}) {}
    std::stop_token token() const { return source_.get_token(); }
    void request() { source_.request_stop(); }

   private:
    struct Request {
      std::stop_source* source;
      void operator()() const { source->request_stop(); }
    };
    std::stop_source source_;
    std::stop_callback<Request> onShutdown_;
  };
  // Under mu_, by session id: the starts (one per id, see starting_) and the configuration
  // reloads (one per id, see syncing_) under way.
  std::map<std::string, std::shared_ptr<StartStop>> startStops_;
  std::map<std::string, std::shared_ptr<StartStop>> reloadStops_;

  HeartbeatRecord heartbeatRecord_;
  Signal stopUpdate_;
  // Requested with stopUpdate_ (the daemon's shutdown): every StartStop follows it.
  std::stop_source abandonStarts_;
  TaskGroup tasks_;
};

// Tunnels chosen by selectors: each selector (trimmed, lower-cased, empty ones skipped) takes
// every tunnel not yet taken whose lower-cased id starts with it or whose name equals the
// selector as received, ignoring case. Selector order, then list order.
std::vector<api::Tunnel> matchTunnels(const std::vector<api::Tunnel>& tunnels, const std::vector<std::string>& selectors);
bool startingIDMatches(std::string_view key, const std::vector<std::string>& ids, bool all);

}  // namespace vdft::daemon
