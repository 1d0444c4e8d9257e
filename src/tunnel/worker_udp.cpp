// The worker's UDP flows: one local socket per remote flow, connected to the local target so
// that it exchanges datagrams with that target only, torn down after the local side has been
// silent for the idle period. The number of flows per worker is capped.
#include "tunnel/use_tuple.hpp"
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "tunnel/net.hpp"
#include "tunnel/target_check.hpp"
#include "tunnel/worker.hpp"

namespace vdft::tunnel {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

namespace {

std::string endpointText(const udp::endpoint& ep) { return joinHostPort(ep.address().to_string(), ep.port()); }

// Room for bursts on a flow's local socket: at 200k datagrams/s the default buffer holds about
// a millisecond, less than one scheduling delay.
constexpr int kFlowReceiveBuffer = 1 << 20;
// Pooled datagram buffers: how many, and the largest kept (bigger ones are freed).
constexpr std::size_t kPoolBuffers = 512;
constexpr std::size_t kPoolBufferMax = 4096;
// Full batches one flow reads before it lets the other tasks run.
constexpr int kBatchesPerTurn = 8;
// Datagrams for the local side sent with one system call at most.
constexpr std::size_t kStagedDatagrams = 64;

// ICMP errors a connected UDP socket reports for an earlier datagram: that datagram was lost
// (nothing listens there right now), the flow itself is fine. Windows reports a refused
// datagram as a reset.
bool isDeliveryReport(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

}  // namespace

asio::awaitable<void> Worker::handleUDPData(std::uint32_t id, Bytes datagram) {
  bytesIn_ += static_cast<std::int64_t>(datagram.size());
  auto s = getOrCreateUDPSession(id);
  if (!s) {
    drops_.add(DropReason::flowLimit);
    co_return;
  }
  // The target is looked up for every datagram, so a changed or rediscovered one applies at
  // once; when that needs a name lookup or a discovery probe, the datagram waits in its flow
  // and the reader goes on with the next frame.
  if (s->awaiting.empty() && !s->resolving) {
    if (auto target = dialerForUse()->udpAddrNow(s->localPort)) {
      deliverUDP(s, *target, std::move(datagram));
      co_return;
    }
  }
  if (s->awaiting.size() >= timing_.udpAwaitingPerFlow && !s->awaiting.empty()) {
    udpAwaitingBytes_ -= static_cast<std::int64_t>(s->awaiting.front().size());
    s->awaiting.pop_front();  // the oldest makes room, as in the datagram send queue
    drops_.add(DropReason::lookupBacklog);
  }
  auto size = static_cast<std::int64_t>(datagram.size());
  if (udpAwaitingBytes_ + size > timing_.udpAwaitingBytes) {
    drops_.add(DropReason::lookupBacklog);
    // Dropped. A flow left with no socket and nothing to send would never be timed out.
    if (!s->conn.is_open() && s->awaiting.empty() && !s->resolving) removeUDPSessionIf(s);
    co_return;
  }
  udpAwaitingBytes_ += size;
  s->awaiting.push_back(std::move(datagram));
  if (!s->resolving) {
    s->resolving = true;
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self, s] { return self->resolveAndSend(s); }, endOnEscape());
  }
}

asio::awaitable<void> Worker::resolveAndSend(std::shared_ptr<UdpSession> s) {
  auto dialer = dialerForUse();
  while (!s->awaiting.empty() && !s->closed && !done_.fired()) {
    Result<udp::endpoint> target = fail("no local target");
    if (auto now = dialer->udpAddrNow(s->localPort)) target = std::move(*now);
    else target = co_await dialer->udpAddr(s->localPort, &done_);  // a stop ends its lookup
    if (s->closed || s->awaiting.empty()) break;
    Bytes datagram = std::move(s->awaiting.front());
    s->awaiting.pop_front();
    udpAwaitingBytes_ -= static_cast<std::int64_t>(datagram.size());
    if (!deliverUDP(s, target, std::move(datagram))) break;
    flushLocalUDP();  // the next lookup may wait
  }
  s->resolving = false;
  if (s->closed) dropAwaiting(*s);
}

void Worker::dropAwaiting(UdpSession& s) {
  for (auto& d : s.awaiting) udpAwaitingBytes_ -= static_cast<std::int64_t>(d.size());
  s.awaiting.clear();
}

std::shared_ptr<UdpSession> Worker::getOrCreateUDPSession(std::uint32_t id) {
  {
    std::shared_lock lock(mu_);
    auto it = udpSessions_.find(id);
    if (it != udpSessions_.end()) return it->second;
  }
  std::shared_ptr<UdpSession> s;
  {
    std::unique_lock lock(mu_);
    auto it = udpSessions_.find(id);
    if (it != udpSessions_.end()) return it->second;
    if (udpSessions_.size() >= timing_.maxUdpFlows) {
      lock.unlock();
      // One line per episode: a flood of new flows must not flood the log as well.
      if (!udpLimitLogged_) {
        udpLimitLogged_ = true;
        logf("[{}] UDP session #{} refused: limit of {} flows reached", logPrefix(), id, timing_.maxUdpFlows);
      }
      return nullptr;
    }
    s = std::make_shared<UdpSession>(strand_, id, cfg_.localPort);
    udpSessions_.emplace(id, s);
    noteOpenLocked();
  }
  udpLimitLogged_ = false;
  if (done_.fired()) {  // stop() already swept the map
    removeUDPSessionIf(s);
    return nullptr;
  }
  return s;
}

Status Worker::openUDPSocket(const std::shared_ptr<UdpSession>& s, const udp::endpoint& target) {
  // connect() picks the source address the route to the target uses (loopback for a
  // loopback target) and makes the kernel drop datagrams from any other sender.
  std::error_code ec;
  if (auto st = connectLocalUDP(s->conn, target, ec); !st) return st;
  if (!ec) s->conn.non_blocking(true, ec);
  if (!ec) {
    std::error_code ignored;
    s->conn.set_option(asio::socket_base::receive_buffer_size(kFlowReceiveBuffer), ignored);
    DatagramBatch::enableDropCount(s->conn);
  }
  if (ec) {
    std::error_code ignored;
    s->conn.close(ignored);
    return fail(fmt::format("dial udp {}: {}", endpointText(target), netErrorText(ec)));
  }
  s->peer = target;
  s->lastLocal = Clock::now();
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self, s] { return self->listen(s); }, endOnEscape());
  armIdle(s);
  return {};
}

bool Worker::deliverUDP(const std::shared_ptr<UdpSession>& s, const Result<udp::endpoint>& target, Bytes datagram) {
  if (s->closed) return false;
  if (!target) {
    logf("[{}] UDP send to local port {} failed: {}", logPrefix(), cfg_.localPort, target.error().message());
    removeUDPSessionIf(s);
    return false;
  }
  if (!s->conn.is_open()) {
    if (auto st = openUDPSocket(s, *target); !st) {
      // A refused target is a target that cannot be used, as on the later sends; only a
      // socket that cannot be made is the session's failure.
      if (st.error().is(kTargetRefused))
        logf("[{}] UDP send to local port {} failed: {}", logPrefix(), cfg_.localPort, st.error().message());
      else
        logf("[{}] UDP session #{} failed: {}", logPrefix(), s->id, st.error().message());
      removeUDPSessionIf(s);
      return false;
    }
  } else if (s->peer != *target) {
    if (stagedFlow_ == s) flushLocalUDP();  // staged for the former target
    if (s->closed) return false;
    // The local target changed: a UDP connect only moves the peer, the local port stays.
    std::error_code ec = asio::error::address_family_not_supported;
    if (target->protocol() == s->peer.protocol()) {
      if (auto st = connectLocalUDP(s->conn, *target, ec); !st) {
        logf("[{}] UDP send to local port {} failed: {}", logPrefix(), cfg_.localPort, st.error().message());
        removeUDPSessionIf(s);
        return false;
      }
    }
    if (ec) {
      logf("[{}] UDP send to local port {} failed: write udp {}: {}", logPrefix(), cfg_.localPort,
           endpointText(*target), netErrorText(ec));
      removeUDPSessionIf(s);
      return false;
    }
    s->peer = *target;
  }
  if (stagedFlow_ != s) {
    flushLocalUDP();
    stagedFlow_ = s;
  }
  staged_.push_back(std::move(datagram));
  if (staged_.size() >= kStagedDatagrams) flushLocalUDP();
  return !s->closed;
}

void Worker::flushLocalUDP() {
  if (!stagedFlow_) return;
  std::shared_ptr<UdpSession> s = std::move(stagedFlow_);
  stagedFlow_.reset();
  std::vector<Bytes> batch;
  batch.swap(staged_);
  std::size_t i = 0;
  std::size_t retried = batch.size();  // the datagram already sent again after a report
  while (i < batch.size() && !s->closed) {
    std::error_code ec;
    std::size_t unseen = 0;
    i += sendBatch(s->conn, std::span<const Bytes>(batch).subspan(i), ec, unseen);
    drops_.add(DropReason::localRefused, unseen);  // reports of earlier datagrams
    if (!ec) break;
    if (isDeliveryReport(ec)) {
      // The first report is for an earlier datagram: this one is tried once more. A second
      // one is its own.
      drops_.add(DropReason::localRefused);
      if (retried == i) ++i;
      else retried = i;
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
      drops_.add(DropReason::localSendBlocked);
      ++i;
      continue;
    }
    logf("[{}] UDP send to local port {} failed: write udp {}: {}", logPrefix(), cfg_.localPort,
         endpointText(s->peer), netErrorText(ec));
    removeUDPSessionIf(s);
    break;
  }
  for (auto& b : batch) recycleDatagramBuffer(std::move(b));
  batch.clear();
  if (staged_.empty()) staged_.swap(batch);  // keeps the vector's room for the next run
}

// Sets the timer to the last local datagram plus the idle period. Datagrams from the relay do not
// extend it. With a period of 60 s and a local datagram at 50 s, the expiry at 60 s finds 110 s as
// the new limit and arms again for that.
void Worker::armIdle(std::shared_ptr<UdpSession> s) {
  if (!s->idleTimer) s->idleTimer = std::make_unique<asio::steady_timer>(strand_);
  s->idleTimer->expires_at(s->lastLocal + timing_.udpIdle);
  // One timer per flow, re-armed lazily from the last local datagram, so a busy flow costs
  // nothing per datagram.
  s->idleTimer->async_wait(asio::bind_executor(strand_, [self = shared_from_this(), s](std::error_code ec) {
    if (ec || s->closed) return;
    if (Clock::now() >= s->lastLocal + self->timing_.udpIdle) {
      // Set before the close, which ends the wait in listen; listen then skips its error log and
      // does the removal itself.
      s->idleExpired = true;
      std::error_code ignored;
      s->conn.close(ignored);
      return;
    }
    self->armIdle(s);
  }));
}

asio::awaitable<void> Worker::listen(std::shared_ptr<UdpSession> s) {
  std::error_code err;
  bool drained = true;
  int batchesSinceYield = 0;
  for (;;) {
    // Wait only once a read found the socket empty: after a full batch, reading on costs
    // nothing where waiting costs a trip through the reactor.
    if (drained) {
      auto [wec] = co_await s->conn.async_wait(asio::socket_base::wait_read, useTuple);
      if (wec) {
        err = wec;
        break;
      }
    } else if (++batchesSinceYield >= kBatchesPerTurn ||
               sched_.datagrams() + udpBatch_->capacity() > timing_.udpQueueCapacity) {
      // The strand goes to the writer (the queue towards the relay is short), the frame
      // reader and the other flows before the next batch.
      batchesSinceYield = 0;
      co_await asio::post(strand_, asio::use_awaitable);
      if (s->closed || done_.fired()) break;
    }
    if (!udpBatch_) udpBatch_ = std::make_unique<DatagramBatch>();
    auto& batch = *udpBatch_;
    // The batch is shared by the flows: it is emptied before anything can yield the strand
    // (queueDatagram never waits).
    std::error_code rec;
    std::size_t n = receiveBatch(s->conn, batch, rec);
    noteKernelDrops(*s, batch);
    drained = n < batch.capacity();
    if (n == 0) {
      if (isDeliveryReport(rec)) {
        drops_.add(DropReason::localRefused);  // for a datagram sent to the local port earlier
        drained = false;                       // what follows the report is still to be read
        continue;
      }
      if (rec && rec != asio::error::would_block && rec != asio::error::try_again) {
        err = rec;
        break;
      }
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Only the target's answers go to the relay (the connected socket filters already;
      // this also covers datagrams from a former target queued before a change of target).
      if (batch.from(i) != s->peer) continue;
      s->lastLocal = Clock::now();
      auto d = batch.data(i);
      if (d.empty()) continue;
      Bytes b = takeDatagramBuffer();
      b.assign(d.begin(), d.end());
      if (queueDatagram(SendItem{msgUDPData, s->id, std::move(b), Clock::now(), nullptr}))
        bytesOut_ += static_cast<std::int64_t>(d.size());
    }
  }
  if (!(s->done.fired() || done_.fired() || s->idleExpired))
    logf("[{}] UDP session #{} read failed: read udp: {}", logPrefix(), s->id, netErrorText(err));
  removeUDPSessionIf(s);
}

bool Worker::queueDatagram(SendItem item) {
  account(item);
  if (done_.fired()) {
    finishSendItem(item);
    return false;
  }
  if (SendItem oldest; sched_.datagrams() >= timing_.udpQueueCapacity && sched_.popOldestDatagram(oldest)) {
    drops_.add(DropReason::relayQueueFull);
    finishSendItem(oldest);  // the oldest datagram makes room, unsent
  }
  if (sched_.datagrams() >= timing_.udpQueueCapacity) {
    drops_.add(DropReason::relayQueueFull);
    finishSendItem(item);
    return false;
  }
  sched_.push(std::move(item));
  writerWake_.wake();
  return true;
}

Bytes Worker::takeDatagramBuffer() {
  if (datagramPool_.empty()) return Bytes();
  Bytes b = std::move(datagramPool_.back());
  datagramPool_.pop_back();
  return b;
}

void Worker::recycleDatagramBuffer(Bytes b) {
  if (b.capacity() == 0 || b.capacity() > kPoolBufferMax || datagramPool_.size() >= kPoolBuffers) return;
  b.clear();
  datagramPool_.push_back(std::move(b));
}

void Worker::noteKernelDrops(UdpSession& s, const DatagramBatch& batch) {
  auto now = batch.kernelDrops();
  if (!now) return;
  // The count is the socket's own since it was opened, and wraps at 2^32.
  std::uint32_t delta = s.kernelDrops ? *now - *s.kernelDrops : *now;
  s.kernelDrops = now;
  drops_.add(DropReason::localSocketFull, delta);
}

void Worker::logDrops(bool final) {
  if (auto line = drops_.report(Clock::now(), final)) logf("[{}] {}", logPrefix(), *line);
}

void Worker::closeUDPSession(UdpSession& s) {
  if (s.closed) return;
  if (stagedFlow_.get() == &s) flushLocalUDP();  // what the relay sent before the close
  if (s.closed) return;
  s.closed = true;
  s.done.fire();
  std::error_code ec;
  s.conn.close(ec);
  if (s.idleTimer) s.idleTimer->cancel();
  dropAwaiting(s);
}

void Worker::removeUDPSession(std::uint32_t id) {
  std::shared_ptr<UdpSession> s;
  {
    std::unique_lock lock(mu_);
    auto it = udpSessions_.find(id);
    if (it == udpSessions_.end()) return;
    s = std::move(it->second);
    udpSessions_.erase(it);
    noteOpenLocked();
  }
  closeUDPSession(*s);
}

void Worker::removeUDPSessionIf(const std::shared_ptr<UdpSession>& s) {
  {
    std::unique_lock lock(mu_);
    auto it = udpSessions_.find(s->id);
    if (it != udpSessions_.end() && it->second == s) {
      udpSessions_.erase(it);
      noteOpenLocked();
    }
  }
  closeUDPSession(*s);
}

}  // namespace vdft::tunnel
