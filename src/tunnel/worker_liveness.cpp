// The worker's view of its relay's liveness: what the bytes and frames it reads teach, the
// silence rule the watchdog applies, and the reader's own waits, which are no silence.
#include "base/format.hpp"
#include "tunnel/framed_conn.hpp"
#include "tunnel/net.hpp"
#include "tunnel/worker.hpp"

namespace vdft::tunnel {

using Clock = std::chrono::steady_clock;

std::string Worker::lossReason() const {
  std::lock_guard lock(livenessMu_);
  return lossReason_;
}

Result<std::chrono::milliseconds> Worker::controlUserTimeout() const {
  if (!framed_) return fail("not connected");
  return userTimeout(framed_->socket());
}

Result<int> Worker::controlUnsentLimit() const {
  if (!framed_) return fail("not connected");
  return framed_->unsentLimit();
}

void Worker::noteRelayFrame(bool ping) {
  bytesSeen_ = framed_->bytesReceived();
  {
    std::lock_guard lock(livenessMu_);
    liveness_.onFrame(Clock::now(), ping);
  }
  if (!heard_.fired()) heard_.fire();
}

bool Worker::relaySilenceEnded() {
  // Not while the reader itself holds back: the relay cannot be heard then.
  if (readerPaused_.load()) return false;
  const auto at = Clock::now();
  // Part of a frame arrived since the last look: a large frame coming in slowly is the
  // relay talking.
  const std::uint64_t got = framed_->bytesReceived();
  std::unique_lock lock(livenessMu_);
  if (got != bytesSeen_) {
    bytesSeen_ = got;
    liveness_.onBytes(at);
  }
  if (!liveness_.expired(at)) return false;
  const auto silence = liveness_.endForSilence(at);
  lock.unlock();
  const std::string text = "control connection lost: relay silent for " + goDuration(silence);
  endWith(text, text);
  return true;
}

void Worker::holdReader() { readerPaused_ = true; }

void Worker::resumeReader() {
  readerPaused_ = false;
  std::lock_guard lock(livenessMu_);
  liveness_.resumeListening(Clock::now());
}

asio::awaitable<void> Worker::readerEnqueue(std::uint8_t type, std::uint32_t connID) {
  // A full reliable queue holds the reader (with flow control until there is room): the
  // relay's frames wait unread meanwhile.
  holdReader();
  co_await enqueueFrame(type, connID, {});
  resumeReader();
}

}  // namespace vdft::tunnel
