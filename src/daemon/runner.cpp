#include "daemon/runner.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <initializer_list>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "base/format.hpp"
#include "config/endpoints.hpp"

namespace vdft::daemon {

namespace {

// Blocks the calling thread until one of the signals has fired.
void waitAny(std::initializer_list<Signal*> signals) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  auto notify = [wake] {
    {
      std::lock_guard lock(wake->mu);
      wake->fired = true;
    }
    wake->cv.notify_all();
  };
  std::vector<std::pair<Signal*, std::uint64_t>> subs;
  for (Signal* s : signals) subs.emplace_back(s, s->subscribe(notify));
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->fired; });
  }
  for (auto& [s, id] : subs) s->unsubscribe(id);
}

void waitEither(Signal& a, Signal& b) { waitAny({&a, &b}); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

RunnerTiming runnerTiming() {
  RunnerTiming t;
  if (!config::DevMode()) return t;
  const char* v = std::getenv("VDFT_CONTROL_SILENCE_MS");
  if (v == nullptr) return t;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end != v && *end == '\0' && ms > 0) {
    // Floor and cap together: this silence, whatever the relay's interval.
    t.worker.liveness.silenceFloor = std::chrono::milliseconds(ms);
    t.worker.liveness.silenceCap = std::chrono::milliseconds(ms);
  }
  return t;
}

TunnelRunner::TunnelRunner(ConnectionSpec spec, ReconnectPolicy policy, RunnerLogFn logf, EndpointResolver resolve,
                           std::shared_ptr<Notifier> notifier, RunnerTiming timing,
                           std::shared_ptr<tunnel::RelayRhythms> rhythms)
    : spec_(std::move(spec)),
      initialSpec_(spec_),
      policy_(std::move(policy)),
      logf_(std::move(logf)),
      resolve_(std::move(resolve)),
      notifier_(std::move(notifier)),
      timing_(timing),
      rhythms_(rhythms ? std::move(rhythms) : tunnel::processRelayRhythms()) {
  remotePort_ = spec_.config.remotePort;
}

TunnelRunner::~TunnelRunner() {
  stop();
  if (monitor_.joinable()) monitor_.join();
}

std::string TunnelRunner::tag() const { return initialSpec_.label + " " + upper(initialSpec_.protocol); }

void TunnelRunner::log(const std::string& text) const {
  if (logf_) logf_("[" + tag() + "] " + text);
}

void TunnelRunner::notifyMain(const std::string& kind, const std::string& detail) const {
  // Extra ports never notify: one event per tunnel is enough for the user.
  if (notifier_ && initialSpec_.config.extraPortID.empty()) notifier_->emit(initialSpec_.label, kind, detail);
}

void TunnelRunner::finish(RunnerState final) {
  state_ = final;
  done_.fire();
}

std::int64_t TunnelRunner::bytesIn() const {
  std::lock_guard lock(mu_);
  return baseIn_ + (worker_ ? worker_->bytesIn() : 0);
}

std::int64_t TunnelRunner::udpDropped() const { return static_cast<std::int64_t>(tunnel::dropTotal(udpDrops())); }

tunnel::DropCounts TunnelRunner::udpDrops() const {
  std::lock_guard lock(mu_);
  tunnel::DropCounts c = baseDropped_;
  if (worker_) tunnel::addDrops(c, worker_->drops().counts());
  return c;
}

std::int64_t TunnelRunner::tcpConnections() const {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->openTcpConnections() : 0;
}

std::int64_t TunnelRunner::udpFlows() const {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->openUdpFlows() : 0;
}

std::int64_t TunnelRunner::bytesOut() const {
  std::lock_guard lock(mu_);
  return baseOut_ + (worker_ ? worker_->bytesOut() : 0);
}

bool TunnelRunner::report(const std::function<void()>& emit) {
  std::lock_guard lock(reportMu_);
  if (stop_.fired()) return false;
  emit();
  return true;
}

Status TunnelRunner::start() {
  auto worker = tunnel::Worker::create(spec_.config, timing_.worker, rhythms_);
  {
    std::lock_guard lock(mu_);
    if (stop_.fired() || starting_ || worker_ || done_.fired()) return {};  // stopped or started already
    starting_ = true;
    // Visible to stop(): a stop ends the first start's lookup or connect at once.
    candidate_ = worker;
  }
  auto st = worker->start();
  std::unique_lock lock(mu_);
  starting_ = false;
  candidate_.reset();
  const bool stopped = stop_.fired();
  if (!st) {
    lock.unlock();
    finish(stopped ? kRunnerStopped : kRunnerFailed);
    return st;
  }
  if (stopped) {
    // stop() ran while the worker came up and left it to us.
    lock.unlock();
    worker->stop();
    finish(kRunnerStopped);
    return {};
  }
  worker_ = worker;
  state_ = kRunnerConnected;
  lock.unlock();
  report([&] { log("connected"); });  // a stop meanwhile is the monitor's to see
  monitor_ = std::thread([this, worker] { monitor(worker); });
  return {};
}

void TunnelRunner::stop() {
  {
    // After this no report of the monitor's goes out (report() checks under the same lock).
    std::lock_guard lock(reportMu_);
    if (!stop_.fire()) return;
  }
  std::shared_ptr<tunnel::Worker> worker, candidate;
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    worker = worker_;
    candidate = candidate_;
    idle = !worker_ && !starting_;
  }
  // A reconnect attempt under way ends with its worker; the monitor sees the stop.
  if (candidate) candidate->stop();
  if (worker) {
    worker->stop();  // the monitor sees the stop and ends the runner
  } else if (idle) {
    finish(kRunnerStopped);  // never started, or the start failed
  }
}

std::shared_ptr<tunnel::Worker> TunnelRunner::attempt(bool& stopped) {
  stopped = false;
  auto stoppedNow = [&stopped] {
    stopped = true;
    return std::shared_ptr<tunnel::Worker>();
  };
  auto failed = [&](const std::string& why) {
    if (!report([&] { log("reconnect failed: " + why); })) return stoppedNow();
    return std::shared_ptr<tunnel::Worker>();
  };
  if (resolve_) {
    EndpointUpdate up;
    {
      // A stop ends the endpoint refresh's request too: it may be held by a slow service.
      api::CancelScope cancel(&stop_);
      up = resolve_(spec_.config);
    }
    const bool goingOn = report([&] {
      if (!up.changed) return;
      // A new token or epoch on the same node and port is no move to tell the user about.
      const bool moved = endpointMoved(spec_.config, up.config);
      spec_.config = std::move(up.config);
      remotePort_ = spec_.config.remotePort;
      if (!moved) return;
      log("endpoint moved \xe2\x80\x94 reconnecting to new node " + spec_.config.controlHost);
      notifyMain("failover", "moved to node " + spec_.config.controlHost);
    });
    if (!goingOn) return stoppedNow();
  }
  auto candidate = tunnel::Worker::create(spec_.config, timing_.worker, rhythms_);
  {
    // Visible to stop() from here on, so a stop during the attempt ends it.
    std::lock_guard lock(mu_);
    if (stop_.fired()) return stoppedNow();
    candidate_ = candidate;
  }
  auto forget = [this] {
    std::lock_guard lock(mu_);
    candidate_.reset();
  };
  auto st = candidate->start();
  if (stop_.fired()) {
    candidate->stop();
    forget();
    return stoppedNow();
  }
  if (!st) {
    forget();
    return failed(st.error().message());
  }
  if (candidate->rhythmKnown()) {
    // A frozen relay's kernel completes the connect and takes the hello; only a frame from
    // the relay shows that it is really back. Its worker ends itself when the relay stays
    // silent past its limit.
    waitAny({&stop_, &candidate->heard(), &candidate->done()});
    if (stop_.fired()) {
      candidate->stop();
      forget();
      return stoppedNow();
    }
    if (!candidate->heard().fired()) {
      forget();
      std::string why = candidate->lossReason();
      return failed(why.empty() ? "control connection closed" : why);
    }
  }
  return candidate;
}

void TunnelRunner::monitor(std::shared_ptr<tunnel::Worker> worker) {
  for (;;) {
    waitEither(stop_, worker->done());
    if (stop_.fired()) {
      worker->stop();
      finish(kRunnerStopped);
      return;
    }
    state_ = kRunnerReconnecting;
    // The attempts start from 1 again at every loss.
    std::shared_ptr<tunnel::Worker> next;
    for (int n = 1; !next && n <= policy_.maxAttempts; ++n) {
      const auto delay = reconnectDelay(policy_, n);
      const bool announced = report([&] {
        log(fmt::format("connection lost. Reconnect {}/{} in {}...", n, policy_.maxAttempts, goDuration(delay)));
      });
      if (!announced || stop_.waitFor(delay.count() * timing_.backoffSecond)) {
        finish(kRunnerStopped);
        return;
      }
      bool stopped = false;
      next = attempt(stopped);
      if (stopped) {
        finish(kRunnerStopped);
        return;
      }
    }
    if (!next) {
      const bool failed = report([&] {
        if (policy_.planName == "FREE") {
          log("connection lost after 3 reconnect attempts. Upgrade to PRO for up to 15 reconnect attempts with "
              "longer recovery.");
        } else {
          log("connection lost after 15 reconnect attempts.");
        }
        notifyMain("down", "connection lost after reconnect attempts");
      });
      finish(failed ? kRunnerFailed : kRunnerStopped);
      return;
    }
    bool stopped = false;
    {
      // Under the lock that stop() takes: either stop() finds the new worker, or the stop
      // is seen here.
      std::lock_guard lock(mu_);
      candidate_.reset();
      stopped = stop_.fired();
      if (!stopped) {
        baseIn_ += worker->bytesIn();
        baseOut_ += worker->bytesOut();
        tunnel::addDrops(baseDropped_, worker->drops().counts());
        worker_ = next;
      }
    }
    // A stop from here on has stopped the new worker; the report is made only before one.
    if (stopped || !report([&] {
          reconnects_.fetch_add(1);
          state_ = kRunnerConnected;
          log("reconnected.");
          notifyMain("reconnected", "back online on " + spec_.config.controlHost);
        })) {
      next->stop();
      finish(kRunnerStopped);
      return;
    }
    worker = std::move(next);
  }
}

}  // namespace vdft::daemon
