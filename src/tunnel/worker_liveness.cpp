// The worker's view of its relay's liveness: what the frames it reads teach, the silence
// rule the watchdog applies, and what the runner learns from them.
#include "base/format.hpp"
#include "tunnel/framed_conn.hpp"
#include "tunnel/net.hpp"
#include "tunnel/worker.hpp"

namespace vdft::tunnel {

using Clock = std::chrono::steady_clock;

RelayPings Worker::relayPings() const {
  std::lock_guard lock(livenessMu_);
  return liveness_.pings();
}

bool Worker::rhythmObserved() const {
  std::lock_guard lock(livenessMu_);
  return liveness_.rhythmObserved();
}

bool Worker::endedBySilence() const {
  std::lock_guard lock(livenessMu_);
  return endedBySilence_;
}

std::string Worker::lossReason() const {
  std::lock_guard lock(livenessMu_);
  return lossReason_;
}

Result<std::chrono::milliseconds> Worker::controlUserTimeout() const {
  if (!framed_) return fail("not connected");
  return userTimeout(framed_->socket());
}

void Worker::noteRelayFrame(bool ping) {
  RelayPings learned, startedWith;
  bool longer = false, first = false;
  {
    std::lock_guard lock(livenessMu_);
    first = !liveness_.heard();
    longer = liveness_.onFrame(Clock::now(), ping);
    learned = liveness_.pings();
    startedWith = liveness_.startedWith();
  }
  if (rhythms_) {
    // Heard: a silence that ended an earlier connection was the relay's rhythm.
    if (first) rhythms_->noteAnswered(cfg_.controlHost, cfg_.controlPort, startedWith);
    if (longer) rhythms_->noteInterval(cfg_.controlHost, cfg_.controlPort, learned.interval);
  }
  if (!heard_.fired()) heard_.fire();
}

bool Worker::relaySilenceEnded() {
  // Not while the reader itself holds back: the relay cannot be heard then.
  if (readerPaused_.load()) return false;
  std::unique_lock lock(livenessMu_);
  const auto at = Clock::now();
  if (!liveness_.expired(at)) return false;
  const auto silence = liveness_.endForSilence(at);
  const std::string text = "control connection lost: relay silent for " + goDuration(silence);
  endedBySilence_ = true;
  const bool heard = liveness_.heard();
  const RelayPings startedWith = liveness_.startedWith();
  lock.unlock();
  if (rhythms_) {
    // A relay that had talked here may just ping less often than believed; one that never
    // answered at all is gone, whatever this connection allowed for.
    if (heard) rhythms_->noteSilence(cfg_.controlHost, cfg_.controlPort, silence);
    else rhythms_->noteNeverAnswered(cfg_.controlHost, cfg_.controlPort, startedWith);
  }
  endWith(text, text);
  return true;
}

}  // namespace vdft::tunnel
