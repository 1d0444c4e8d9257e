#include "daemon/heartbeat.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/client.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/task_failure.hpp"

namespace vdft::daemon {

bool isDeviceStoppedErr(const Error& e) {
  if (const api::APIError* a = api::asAPIError(e)) {
    if (a->ErrorCode == "device_limit" || a->ErrorCode == "device_inactive" || a->ErrorCode == "device_required") {
      return true;
    }
  }
  std::string text = toLower(e.message());
  if (text.find("device") == std::string::npos) return false;
  return text.find("inactive") != std::string::npos || text.find("active device") != std::string::npos ||
         text.find("free plan") != std::string::npos;
}

namespace {

// What the loop thread shares with its handle; it outlives the handle when the handle is
// dropped from inside the loop (a device-stopped callback).
struct HeartbeatState {
  std::shared_ptr<api::Client> client;
  std::string deviceID;
  HeartbeatCallbacks cb;
  HeartbeatTiming timing;
  Signal done;

  std::mutex triggerMu;  // guards `pending`
  std::condition_variable triggerCv;
  bool pending = false;  // the capacity-1 trigger queue

  mutable std::mutex mu;  // guards the three fields below
  int failures = 0;
  std::string lastErr;
  SysClock::time_point lastSuccess{};

  // One beat; true when the loop must end.
  bool tick() {
    std::vector<std::string> ids = cb.active ? cb.active() : std::vector<std::string>{};
    auto r = client->Heartbeat(deviceID, ids);
    if (done.fired()) return true;
    if (!r) {
      const std::string msg = r.error().message();
      logf("heartbeat failed: {}", msg);
      int n = 0;
      {
        std::lock_guard lock(mu);
        n = ++failures;
        lastErr = msg;
      }
      if (cb.onBeat) cb.onBeat(false, SysClock::now());
      if (n == timing.offlineAfter) {
        logf("heartbeat failing for ~{}s ({}) - the device will show as offline on the dashboard while this persists",
             timing.offlineSeconds, msg);
      }
      if (isDeviceStoppedErr(r.error())) {
        if (cb.onStopped) cb.onStopped(msg);
        return true;
      }
      return false;
    }
    const auto now = SysClock::now();
    {
      std::lock_guard lock(mu);
      failures = 0;
      lastErr.clear();
      lastSuccess = now;
    }
    if (cb.onBeat) cb.onBeat(true, now);
    if (cb.onEpochs) cb.onEpochs(r->TunnelEpochs, r->TunnelStatuses, r->TunnelEpochsComplete);
    return false;
  }

  // A beat that throws (out of memory in a reply, a callback that fails) is logged and the
  // loop goes on to the next one: ending it would leave the device offline on the dashboard
  // and its tunnels' configuration unfollowed, with nothing to say so.
  bool guardedTick() {
    bool end = false;
    runLoggingEscapes("heartbeat", [&] { end = tick(); });
    return end;
  }

  void run() {
    // Stopping the heartbeat ends a beat that is still out, instead of waiting for it.
    api::CancelScope cancel(&done);
    if (guardedTick()) return;
    for (;;) {
      {
        std::unique_lock lock(triggerMu);
        triggerCv.wait_for(lock, timing.interval, [&] { return pending || done.fired(); });
        pending = false;
      }
      if (done.fired()) return;
      if (guardedTick()) return;
    }
  }
};

class HeartbeatLoop final : public Heartbeat {
 public:
  explicit HeartbeatLoop(std::shared_ptr<HeartbeatState> st) : st_(std::move(st)) {
    thread_ = std::thread([st = st_] { st->run(); });
  }
  ~HeartbeatLoop() override { stop(); }

  void trigger() override {
    std::lock_guard lock(st_->triggerMu);
    st_->pending = true;
    st_->triggerCv.notify_one();
  }

  void stop() override {
    std::call_once(once_, [&] {
      st_->done.fire();
      {
        std::lock_guard lock(st_->triggerMu);
        st_->triggerCv.notify_all();
      }
      if (!thread_.joinable()) return;
      // From the loop's own callbacks the loop ends by itself right after.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    });
  }

  std::pair<int, std::string> health() const override {
    std::lock_guard lock(st_->mu);
    return {st_->failures, st_->lastErr};
  }

 private:
  std::shared_ptr<HeartbeatState> st_;
  std::once_flag once_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Heartbeat> startHeartbeat(std::shared_ptr<api::Client> client, std::string deviceID,
                                          HeartbeatCallbacks callbacks, HeartbeatTiming timing) {
  auto st = std::make_shared<HeartbeatState>();
  st->client = std::move(client);
  st->deviceID = std::move(deviceID);
  st->cb = std::move(callbacks);
  st->timing = timing;
  return std::make_shared<HeartbeatLoop>(std::move(st));
}

HeartbeatStarter heartbeatStarter(HeartbeatTiming timing) {
  return [timing](Manager& m, std::shared_ptr<api::Client> client, const std::string& deviceID) {
    HeartbeatCallbacks cb;
    cb.active = [&m] { return m.activeTunnelIDs(); };
    cb.onStopped = [&m](const std::string& reason) { m.onDeviceStopped(reason); };
    cb.onEpochs = [&m](const std::map<std::string, std::int64_t>& epochs,
                       const std::map<std::string, std::string>& statuses,
                       bool complete) { m.onTunnelEpochs(epochs, statuses, complete); };
    cb.onBeat = [&m](bool ok, SysClock::time_point at) { m.heartbeatRecord().note(ok, at); };
    return startHeartbeat(std::move(client), deviceID, std::move(cb), timing);
  };
}

}  // namespace vdft::daemon
