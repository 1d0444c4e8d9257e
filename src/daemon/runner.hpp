// A tunnel runner keeps one connection of a tunnel up: it starts a worker, notices when the
// worker ends and reconnects with the plan's back-off, asking the service where the relay
// endpoint is now before every attempt.
//
// Threading: one monitor thread per started runner. State, counters and the remote port are
// atomics read without locks; `mu_` guards the current worker and is never held across I/O.
// `reportMu_` orders stop() against the runner's lines and notifications: it is held while
// one is made (the log and the notifier take their own locks inside it, and return at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "daemon/runner_policy.hpp"
#include "daemon/runner_plan.hpp"
#include "tunnel/drop_counter.hpp"

namespace vdft::daemon {

// Desktop and webhook notifications about a tunnel's main connection. The daemon passes
// its notification channel in; runners without one raise nothing.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Must return at once (delivery happens elsewhere).
  virtual void emit(const std::string& label, const std::string& kind, const std::string& detail) = 0;
};

struct RunnerTiming {
  // One second of the reconnect back-off (the log still shows the nominal seconds).
  std::chrono::nanoseconds backoffSecond = std::chrono::seconds(1);
  tunnel::WorkerTiming worker;
};

// The production timing; in DevMode VDFT_CONTROL_SILENCE_MS (a positive number of
// milliseconds) fixes the silence that ends a connection to a relay whose rhythm is known,
// in place of three of its intervals, so that tests see a frozen relay found quickly.
RunnerTiming runnerTiming();

enum RunnerState : std::int32_t {
  kRunnerStarting = 0,
  kRunnerConnected = 1,
  kRunnerReconnecting = 2,
  kRunnerFailed = 3,
  kRunnerStopped = 4,
};

using RunnerLogFn = std::function<void(const std::string& line)>;

class TunnelRunner {
 public:
  // A runner in state 0. `logf` receives "[<tag>] <text>" lines (discarded when empty).
  // `rhythms`: what is known about the relays' pings, shared with every other runner (none:
  // the process's own registry).
  TunnelRunner(ConnectionSpec spec, ReconnectPolicy policy, RunnerLogFn logf, EndpointResolver resolve,
               std::shared_ptr<Notifier> notifier = nullptr, RunnerTiming timing = {},
               std::shared_ptr<tunnel::RelayRhythms> rhythms = nullptr);
  // Stops the runner and waits for its monitor.
  ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // Starts the first worker; on failure the runner ends in state 3.
  Status start();
  // Ends the runner; any number of times, from any thread, before or after start().
  void stop();

  Signal& done() { return done_; }
  int state() const { return state_.load(); }
  bool active() const { return state() <= kRunnerReconnecting; }
  std::int64_t reconnects() const { return reconnects_.load(); }
  std::int64_t remotePort() const { return remotePort_.load(); }
  std::int64_t bytesIn() const;
  std::int64_t bytesOut() const;
  std::int64_t udpDropped() const;
  tunnel::DropCounts udpDrops() const;
  // Relayed TCP connections and UDP flows open on the current worker.
  std::int64_t tcpConnections() const;
  std::int64_t udpFlows() const;
  // "<label> <PROTOCOL>", e.g. "Survival TCP".
  std::string tag() const;
  const ConnectionSpec& initialSpec() const { return initialSpec_; }

 private:
  void log(const std::string& text) const;
  void notifyMain(const std::string& kind, const std::string& detail) const;
  void monitor(std::shared_ptr<tunnel::Worker> worker);
  // Runs `emit` (lines and notifications about the connection) unless stop() has run, and
  // says whether it did: stop() fires `stop_` under the same lock, so no report follows it.
  bool report(const std::function<void()>& emit);
  // One reconnect attempt's worker, connected and (when the relay's rhythm is known) heard
  // from; null when the attempt failed or `stop` fired (`stopped` says which).
  std::shared_ptr<tunnel::Worker> attempt(bool& stopped);
  // Enters a final state and fires `done` (once).
  void finish(RunnerState final);

  ConnectionSpec spec_;  // written only by the monitor once it runs
  const ConnectionSpec initialSpec_;
  const ReconnectPolicy policy_;
  const RunnerLogFn logf_;
  const EndpointResolver resolve_;
  const std::shared_ptr<Notifier> notifier_;
  const RunnerTiming timing_;
  const std::shared_ptr<tunnel::RelayRhythms> rhythms_;

  std::atomic<std::int32_t> state_{kRunnerStarting};
  std::atomic<std::int64_t> reconnects_{0};
  std::atomic<std::int64_t> remotePort_{0};

  std::mutex reportMu_;  // stop() against the reports; held while one is made
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<tunnel::Worker> worker_;
  // The worker being brought up (the first start's or a reconnect attempt's), until it counts:
  // stop() stops it too, so a slow name server or a silent node never holds up a stop.
  std::shared_ptr<tunnel::Worker> candidate_;
  std::int64_t baseIn_ = 0;   // bytes moved by workers that have ended
  std::int64_t baseOut_ = 0;
  tunnel::DropCounts baseDropped_{};
  bool starting_ = false;     // start() is bringing up the first worker

  Signal stop_;
  Signal done_;
  std::thread monitor_;
};

}  // namespace vdft::daemon
