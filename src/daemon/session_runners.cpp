#include "daemon/session_runners.hpp"

namespace vdft::daemon {

namespace {

class TunnelConnectionRunner final : public ConnectionRunner {
 public:
  TunnelConnectionRunner(RunnerParams p, std::shared_ptr<Notifier> notifier, RunnerTiming timing)
      : runner_(std::move(p.spec), std::move(p.policy), std::move(p.logf), std::move(p.resolve), std::move(notifier),
                timing) {}

  Status start() override { return runner_.start(); }
  void stop() override { runner_.stop(); }
  Signal& done() override { return runner_.done(); }
  int state() const override { return runner_.state(); }
  std::int64_t reconnects() const override { return runner_.reconnects(); }
  std::int64_t remotePort() const override { return runner_.remotePort(); }
  std::int64_t bytesIn() const override { return runner_.bytesIn(); }
  std::int64_t bytesOut() const override { return runner_.bytesOut(); }
  tunnel::DropCounts udpDrops() const override { return runner_.udpDrops(); }
  std::int64_t tcpConnections() const override { return runner_.tcpConnections(); }
  std::int64_t udpFlows() const override { return runner_.udpFlows(); }
  std::string tag() const override { return runner_.tag(); }

 private:
  TunnelRunner runner_;
};

}  // namespace

RunnerFactory tunnelRunnerFactory(std::shared_ptr<Notifier> notifier, RunnerTiming timing) {
  return [notifier, timing](RunnerParams p) -> std::shared_ptr<ConnectionRunner> {
    return std::make_shared<TunnelConnectionRunner>(std::move(p), notifier, timing);
  };
}

}  // namespace vdft::daemon
