// What a session needs from the runner of one connection, and how it gets one. Sessions make
// their runners through a factory so tests can substitute runners that need no relay node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "daemon/runner.hpp"
#include "daemon/runner_policy.hpp"
#include "daemon/runner_plan.hpp"

namespace vdft::daemon {

class ConnectionRunner {
 public:
  virtual ~ConnectionRunner() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
  virtual Signal& done() = 0;
  // 0 starting, 1 connected, 2 reconnecting, 3 failed, 4 stopped.
  virtual int state() const = 0;
  virtual std::int64_t reconnects() const = 0;
  virtual std::int64_t remotePort() const = 0;
  virtual std::int64_t bytesIn() const = 0;
  virtual std::int64_t bytesOut() const = 0;
  // UDP datagrams the data plane had to drop, by reason.
  virtual tunnel::DropCounts udpDrops() const { return {}; }
  // Relayed TCP connections and UDP flows open now.
  virtual std::int64_t tcpConnections() const { return 0; }
  virtual std::int64_t udpFlows() const { return 0; }
  virtual std::string tag() const = 0;

  bool active() const { return state() <= kRunnerReconnecting; }
};

struct RunnerParams {
  ConnectionSpec spec;
  ReconnectPolicy policy;
  RunnerLogFn logf;
  EndpointResolver resolve;
};

using RunnerFactory = std::function<std::shared_ptr<ConnectionRunner>(RunnerParams params)>;

// Runners that drive real tunnel workers.
RunnerFactory tunnelRunnerFactory(std::shared_ptr<Notifier> notifier = nullptr, RunnerTiming timing = {});

}  // namespace vdft::daemon
