// The worker's UDP flows: one local socket per remote flow, torn down after the local side
// has been silent for the idle period.
#include "tunnel/use_tuple.hpp"
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "tunnel/net.hpp"
#include "tunnel/worker.hpp"

namespace vdft::tunnel {

using Clock = std::chrono::steady_clock;

// Passes one datagram from the relay to the flow's local socket, creating the flow on first use. A
// failed send removes the flow, so the next datagram with this id starts on a fresh socket.
asio::awaitable<void> Worker::handleUDPData(std::uint32_t id, Bytes datagram) {
  bytesIn_ += static_cast<std::int64_t>(datagram.size());
  auto s = getOrCreateUDPSession(id);
  if (!s) {
    logf("[{}] UDP session #{} failed: {}", logPrefix(), id, s.error().message());
    co_return;
  }
  // This copy keeps the session alive across the co_await, since sendToLocal takes it by reference
  // and the map entry may be removed meanwhile.
  auto session = *s;
  auto st = co_await sendToLocal(*session, datagram);
  if (!st) {
    logf("[{}] UDP send to local port {} failed: {}", logPrefix(), cfg_.localPort, st.error().message());
    removeUDPSessionIf(session);
  }
}

Result<std::shared_ptr<UdpSession>> Worker::getOrCreateUDPSession(std::uint32_t id) {
  {
    std::shared_lock lock(mu_);
    auto it = udpSessions_.find(id);
    if (it != udpSessions_.end()) return it->second;
  }
  asio::ip::udp::socket sock(strand_);
  std::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system choose a free port for each flow, so the local service sees flows as
  // separate peers and its replies arrive on the right socket.
  if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return fail("listen udp 0.0.0.0:0: " + netErrorText(ec));
  auto s = std::make_shared<UdpSession>(std::move(sock), id, cfg_.localPort);
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = udpSessions_.emplace(id, s);
    if (!inserted) {
      lock.unlock();
      closeUDPSession(*s);
      return it->second;
    }
  }
  if (done_.fired()) {  // stop() already swept the map
    removeUDPSessionIf(s);
    return fail("worker stopped");
  }
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self, s] { return self->listen(s); }, asio::detached);
  armIdle(s);
  return s;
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

asio::awaitable<Status> Worker::sendToLocal(UdpSession& s, const Bytes& datagram) {
  // Resolved for every datagram, so a changed or rediscovered local target applies at once.
  auto dialer = dialerForUse();
  auto ep = co_await dialer->udpAddr(s.localPort);
  if (!ep) co_return fail(ep.error());
  // The flow may have been closed while the address was being resolved; that counts as a lost
  // datagram, not as an error.
  if (s.closed) co_return Status{};
  std::error_code ec;
  s.conn.send_to(asio::buffer(datagram), *ep, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return Status{};  // full buffer: lost
  if (ec) co_return fail(fmt::format("write udp {}: {}", joinHostPort(ep->address().to_string(), ep->port()),
                                     netErrorText(ec)));
  co_return Status{};
}

// Sends each local datagram to the relay as one msgUDPData frame. It runs until the socket fails
// or is closed, and removes the session on its way out.
asio::awaitable<void> Worker::listen(std::shared_ptr<UdpSession> s) {
  std::error_code err;
  for (;;) {
    auto [wec] = co_await s->conn.async_wait(asio::socket_base::wait_read, useTuple);
    if (wec) {
      err = wec;
      break;
    }
    // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
    if (readScratch_.size() < 65'536) readScratch_.resize(65'536);
    asio::ip::udp::endpoint from;
    std::error_code rec;
    std::size_t n = s->conn.receive_from(asio::buffer(readScratch_.data(), 65'536), from, 0, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
    if (rec) {
      err = rec;
      break;
    }
    // Updated before the size check: an empty datagram is not forwarded but still keeps the flow
    // alive.
    s->lastLocal = Clock::now();
    if (n == 0) continue;
    // The bytes are copied before the coroutine can suspend, as other readers share readScratch_.
    if (co_await enqueueFrame(msgUDPData, s->id, Bytes(readScratch_.data(), readScratch_.data() + n)))
      bytesOut_ += static_cast<std::int64_t>(n);
  }
  if (!(s->done.fired() || done_.fired() || s->idleExpired))
    logf("[{}] UDP session #{} read failed: read udp: {}", logPrefix(), s->id, netErrorText(err));
  removeUDPSessionIf(s);
}

// Safe to repeat: only the first call acts. Firing done before the close keeps listen from logging
// the aborted wait as a failure, and cancelling the timer releases the session reference its
// handler holds.
void Worker::closeUDPSession(UdpSession& s) {
  if (s.closed) return;
  s.closed = true;
  s.done.fire();
  std::error_code ec;
  s.conn.close(ec);
  if (s.idleTimer) s.idleTimer->cancel();
}

void Worker::removeUDPSession(std::uint32_t id) {
  std::shared_ptr<UdpSession> s;
  {
    std::unique_lock lock(mu_);
    auto it = udpSessions_.find(id);
    if (it == udpSessions_.end()) return;
    s = std::move(it->second);
    udpSessions_.erase(it);
  }
  closeUDPSession(*s);
}

// Erases the entry only if it still refers to this session, so a late cleanup cannot remove a
// newer flow with the same id. The session itself is closed either way.
void Worker::removeUDPSessionIf(const std::shared_ptr<UdpSession>& s) {
  {
    std::unique_lock lock(mu_);
    auto it = udpSessions_.find(s->id);
    if (it != udpSessions_.end() && it->second == s) udpSessions_.erase(it);
  }
  closeUDPSession(*s);
}

}  // namespace vdft::tunnel
