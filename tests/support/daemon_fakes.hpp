// Daemon test helpers: runners that need no relay node, and a signed-in temporary home
// whose credentials point the manager at a simulated service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/manager.hpp"
#include "daemon/session_runners.hpp"
#include "support/api_sim.hpp"
#include "support/config_env.hpp"

namespace vdft::test {

class FakeRunner : public daemon::ConnectionRunner {
 public:
  FakeRunner(daemon::RunnerParams p, std::function<Status(const daemon::RunnerParams&)> onStart)
      : params(std::move(p)), onStart_(std::move(onStart)) {}

  Status start() override;
  void stop() override;
  Signal& done() override { return done_; }
  int state() const override { return state_.load(); }
  std::int64_t reconnects() const override { return reconnects_.load(); }
  std::int64_t remotePort() const override { return params.spec.remotePort; }
  std::int64_t bytesIn() const override { return bytesIn_.load(); }
  std::int64_t bytesOut() const override { return bytesOut_.load(); }
  std::string tag() const override;

  // Test controls.
  void setState(int s) { state_ = s; }
  void addTraffic(std::int64_t in, std::int64_t out, std::int64_t reconnects);
  void log(const std::string& text) { params.logf("[" + tag() + "] " + text); }

  daemon::RunnerParams params;
  std::atomic<int> stops{0};

 private:
  std::function<Status(const daemon::RunnerParams&)> onStart_;
  std::atomic<int> state_{daemon::kRunnerStarting};
  std::atomic<std::int64_t> reconnects_{0}, bytesIn_{0}, bytesOut_{0};
  Signal done_;
};

// Every fake runner made, and what their start does (success unless the hook says otherwise).
class FakeRunners {
 public:
  daemon::RunnerFactory factory();
  std::vector<std::shared_ptr<FakeRunner>> all() const;
  // Runners whose spec label equals `label`.
  std::vector<std::shared_ptr<FakeRunner>> of(const std::string& label) const;
  void setStartHook(std::function<Status(const daemon::RunnerParams&)> hook);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeRunner>> runners_;
  std::function<Status(const daemon::RunnerParams&)> hook_;
};

// A gate a start hook can wait at until the test opens it.
class Gate {
 public:
  void open();
  // Marks arrival and waits until open (bounded so a broken test fails instead of hanging).
  bool arriveAndWait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool waitArrived(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool arrived_ = false;
};

// A temporary home signed in to a simulated service as the fixture account.
class DaemonWorld {
 public:
  DaemonWorld();
  TempHome home;
  SimService sim{false};
  FakeRunners runners;

  // Credentials for the sim account written to the temporary home.
  void signIn(const std::string& workspace = "personal");
  // Options wiring the manager to the simulator and the fake runners.
  daemon::ManagerOptions options();
  // A tunnel with a loopback local host; `change` edits the record before it is added.
  std::string addTunnel(const std::string& name, int localPort = 25565,
                        const std::function<void(api::Tunnel&)>& change = {});
};

// A loopback TCP listener that accepts nothing itself (the kernel completes handshakes):
// a local port that a health probe finds open.
class IdleListener {
 public:
  IdleListener();
  ~IdleListener();
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vdft::test
