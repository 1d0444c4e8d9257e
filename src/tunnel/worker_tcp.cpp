// The worker's TCP relay: one local connection per remote connection, a local reader
// (local to relay) and an inbound writer (relay to local), half-close and credit windows.
#include <array>
#include <span>

#include "tunnel/use_tuple.hpp"
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.hpp"
#include "tunnel/net.hpp"
#include "tunnel/worker.hpp"

namespace vdft::tunnel {

namespace {
constexpr std::size_t kReadBufferPlain = 65'536;
constexpr std::size_t kReadBufferWindowed = 16'384;
constexpr std::size_t kMaxLocalBatchBytes = 1024 * 1024;
}  // namespace

asio::awaitable<void> Worker::handleNewConn(std::uint32_t id) {
  // Registered before the dial: later frames for the id find it, and its inbound data waits
  // in `inbound`, bounded over the whole worker by `dialHeldBytes` (handleData).
  auto cs = std::make_shared<ConnState>(strand_, id, flowControl_.load());
  std::shared_ptr<ConnState> old;
  {
    std::unique_lock lock(mu_);
    auto& slot = localConns_[id];
    old = std::move(slot);
    slot = cs;
    noteOpenLocked();
  }
  if (old) {
    old->replaced = true;
    closeConnState(*old);
  }
  if (done_.fired()) {  // stopped meanwhile: stop() has already swept the map
    closeLocalIf(cs, "");
    co_return;
  }
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self, cs] { return self->dialLocal(cs); }, endOnEscape());
}

asio::awaitable<void> Worker::dialLocal(std::shared_ptr<ConnState> cs) {
  auto dialer = dialerForUse();
  // The worker's stop ends the lookup or connect under way at once.
  auto sock = co_await dialer->dialTCP(cfg_.localPort, timing_.localDialTimeout, &done_);
  if (cs->closed) {
    // Closed while dialling: replaced by a new connection with the id, the worker stopped,
    // or the relay's msgClose, which is answered like a local reader would.
    if (sock) {
      std::error_code ec;
      sock->close(ec);
    }
    if (!cs->replaced && !done_.fired() && !hasLocalConn(cs->id)) co_await enqueueFrame(msgClose, cs->id, {});
    co_return;
  }
  if (!sock) {
    logf("[{}] connect to local {}:{} failed: {}", logPrefix(), dialer->host(), cfg_.localPort, sock.error().message());
    closeLocalIf(cs, "");
    co_await enqueueFrame(msgClose, cs->id, {});
    co_return;
  }
  // Connected: what was held for it is now its own backlog, written first; it leaves the
  // dial bound at once, so a reader paused at the bound goes on.
  cs->dialing = false;
  releaseHeld(*cs);
  std::error_code ec;
  sock->set_option(asio::ip::tcp::no_delay(true), ec);
  if (timing_.localSendBuffer > 0) sock->set_option(asio::socket_base::send_buffer_size(timing_.localSendBuffer), ec);
  setKeepAlive(*sock, std::chrono::seconds(30));
  sock->non_blocking(true, ec);
  cs->conn = std::move(*sock);
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self, cs] { return self->localReader(cs); }, endOnEscape());
  asio::co_spawn(strand_, [self, cs] { return self->inboundWriter(cs); }, endOnEscape());
}

bool Worker::handleData(std::uint32_t id, Bytes payload) {
  bytesIn_ += static_cast<std::int64_t>(payload.size());
  auto cs = getLocalConn(id);
  if (!cs) return false;
  if (cs->receiveWindow && !cs->receiveWindow->consume(static_cast<std::int64_t>(payload.size()))) {
    closeLocal(id, "receive window exceeded");
    return true;
  }
  if (cs->finish.fired() || cs->done.fired()) return false;
  if (cs->dialing) {
    // Nothing could have been written yet, so the frame count says nothing about the local
    // side: the data is held against the worker's byte bound, and the reader pauses at it
    // (the relay waits, as it would for a reader that dials before it reads on).
    const std::int64_t cost = static_cast<std::int64_t>(payload.size()) + kHeldFrameCost;
    cs->held += 1;
    cs->heldBytes += cost;
    dialHeld_ += cost;
  } else if (cs->inbound.size() - cs->held >= timing_.inboundCapacity) {
    // Never stall the whole control connection for one slow local socket.
    logf("[{}] #{} inbound queue full, closing connection", logPrefix(), id);
    closeLocal(id, "inbound queue full");
    return true;
  }
  cs->inbound.push_back(std::move(payload));
  cs->inboundLen += 1;
  cs->inboundWake.wake();
  return false;
}

void Worker::releaseHeld(ConnState& cs) {
  if (cs.heldBytes == 0) return;
  dialHeld_ -= cs.heldBytes;
  cs.heldBytes = 0;
  dialRoom_.wake();
}

asio::awaitable<void> Worker::waitForDialRoom() {
  // Until a dial ends (each is bounded by its own time limit) or the worker stops.
  holdReader();
  while (!done_.fired() && dialHeld_.load() >= timing_.dialHeldBytes) co_await dialRoom_.wait();
  resumeReader();
}

void Worker::closeConnState(ConnState& cs) {
  if (cs.closed) return;
  cs.closed = true;
  releaseHeld(cs);
  cs.done.fire();
  std::error_code ec;
  cs.conn.close(ec);
  cs.writeDeadline.cancel();
  cs.inboundWake.wake();
  wakeRoomWaiters();
}

void Worker::closeLocal(std::uint32_t id, std::string_view reason) {
  std::shared_ptr<ConnState> cs;
  {
    std::unique_lock lock(mu_);
    auto it = localConns_.find(id);
    if (it == localConns_.end()) return;
    cs = std::move(it->second);
    localConns_.erase(it);
    noteOpenLocked();
  }
  closeConnState(*cs);
  if (!reason.empty()) logf("[{}] #{} closed ({})", logPrefix(), id, reason);
}

void Worker::closeLocalIf(const std::shared_ptr<ConnState>& cs, std::string_view reason) {
  {
    std::unique_lock lock(mu_);
    auto it = localConns_.find(cs->id);
    if (it == localConns_.end() || it->second != cs) {
      lock.unlock();
      closeConnState(*cs);
      return;
    }
    localConns_.erase(it);
    noteOpenLocked();
  }
  closeConnState(*cs);
  if (!reason.empty()) logf("[{}] #{} closed ({})", logPrefix(), cs->id, reason);
}

asio::awaitable<void> Worker::localReader(std::shared_ptr<ConnState> cs) {
  const std::size_t cap = cs->sendWindow ? kReadBufferWindowed : kReadBufferPlain;
  std::error_code err;
  bool cutShort = false;  // credit wait cancelled or the frame refused
  bool drained = true;
  for (;;) {
    // Wait for readability first, so an idle connection holds no read buffer. After a read
    // that filled the buffer more is likely queued: read again before waiting.
    if (drained) {
      auto [wec] = co_await cs->conn.async_wait(asio::socket_base::wait_read, useTuple);
      // The local write deadline cancels every operation on the socket, this wait included;
      // the inbound writer reports its own failure, and the wait goes on until the socket
      // is closed.
      if (wec == asio::error::operation_aborted && !cs->closed) continue;
      if (wec) {
        err = wec;
        break;
      }
    }
    if (readScratch_.size() < kReadBufferPlain) readScratch_.resize(kReadBufferPlain);
    std::error_code rec;
    std::size_t n = cs->conn.read_some(asio::buffer(readScratch_.data(), cap), rec);
    drained = n < cap;
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      drained = true;
      continue;
    }
    if (n > 0) {
      Bytes data(readScratch_.data(), readScratch_.data() + n);  // the one copy of a local read
      if (cs->sendWindow && !co_await cs->sendWindow->take(static_cast<std::int64_t>(n), &cs->done, &done_)) {
        cutShort = true;
        break;
      }
      if (!co_await enqueueFrame(msgData, cs->id, std::move(data))) {
        cutShort = true;
        break;
      }
      bytesOut_ += static_cast<std::int64_t>(n);
    }
    if (rec) {
      err = rec;
      break;
    }
  }
  if (cs->replaced) co_return;  // its successor owns the id now

  bool halfCloseSent = false;
  if (!cutShort) {
    if (err == asio::error::eof && halfClose_.load()) {
      if (co_await enqueueFrame(msgHalfClose, cs->id, {})) {
        cs->readEOF = true;
        halfCloseSent = true;
        if (cs->writeEOF.load()) closeLocalIf(cs, "stream complete");
      }
    } else if (err != asio::error::eof && !done_.fired()) {
      std::string text = cs->closed ? std::string("use of closed network connection") : netErrorText(err);
      logf("[{}] #{} local read failed: read tcp: {}", logPrefix(), cs->id, text);
    }
  }
  if (!halfCloseSent) {
    closeLocalIf(cs, "local reader exited");
    co_await enqueueFrame(msgClose, cs->id, {});
  }
}

asio::awaitable<Status> Worker::writeLocalWindowed(ConnState& cs, std::vector<Bytes>& blocks) {
  // Each block has the local write deadline to itself, from when the one before it was done,
  // as if the blocks were written one by one: a slow reader that takes a block within the
  // deadline is never cut off because a batch holds many.
  auto armDeadline = [this, &cs] {
    std::uint64_t gen = ++cs.writeGen;
    cs.writeDeadline.expires_after(timing_.localWriteDeadline);
    cs.writeDeadline.async_wait(asio::bind_executor(strand_, [self = cs.shared_from_this(), gen](std::error_code ec) {
      // Holds the connection: an expiry may already be queued when the write completes.
      if (ec || self->writeGen != gen) return;
      self->writeTimedOut = true;
      std::error_code ignored;
      self->conn.cancel(ignored);
    }));
  };
  cs.writeTimedOut = false;
  armDeadline();
  const std::size_t count = std::min(blocks.size(), kMaxLocalBatch);
  std::array<asio::const_buffer, kMaxLocalBatch> bufs;
  std::size_t next = 0, offset = 0;  // the first block not yet written whole, and how far
  auto skipWritten = [&] {
    while (next < count && offset == blocks[next].size()) {
      ++next;
      offset = 0;
    }
  };
  skipWritten();
  std::error_code ec;
  while (next < count) {
    std::size_t n = 0;
    for (std::size_t i = next; i < count; ++i) bufs[n++] = asio::buffer(blocks[i]) + (i == next ? offset : 0);
    auto [wec, written] = co_await cs.conn.async_write_some(std::span(bufs.data(), n), useTuple);
    if (wec) {
      ec = wec;
      break;
    }
    const std::size_t before = next;
    while (written > 0) {
      const std::size_t k = std::min(written, blocks[next].size() - offset);
      offset += k;
      written -= k;
      if (offset == blocks[next].size()) {
        ++next;
        offset = 0;
      }
    }
    skipWritten();
    if (next != before && next < count) armDeadline();
  }
  ++cs.writeGen;
  cs.writeDeadline.cancel();
  if (ec) {
    if (cs.writeTimedOut) co_return fail("write tcp: i/o timeout");
    if (cs.closed) co_return fail("write tcp: use of closed network connection");
    co_return fail("write tcp: " + netErrorText(ec));
  }
  if (cs.receiveWindow) {
    // One credit per block, as each block was one frame of the relay's.
    for (std::size_t i = 0; i < count; ++i) {
      auto credit = Window::credit(static_cast<std::uint32_t>(blocks[i].size()), 1);
      if (!cs.receiveWindow->add(credit)) co_return fail("io: read/write on closed pipe");
      co_await enqueueFrame(msgWindowUpdate, cs.id, Bytes(credit.begin(), credit.end()));
    }
  }
  co_return Status{};
}

// Moves up to kMaxLocalBatch queued blocks (at most kMaxLocalBatchBytes, at least one) into
// `out`, so a backlog goes to the local socket in one system call.
void Worker::takeInbound(ConnState& cs, std::vector<Bytes>& out) {
  out.clear();
  std::size_t bytes = 0;
  while (!cs.inbound.empty() && out.size() < kMaxLocalBatch && (out.empty() || bytes < kMaxLocalBatchBytes)) {
    bytes += cs.inbound.front().size();
    if (cs.held > 0) cs.held -= 1;  // the frames held while dialling lead the queue
    out.push_back(std::move(cs.inbound.front()));
    cs.inbound.pop_front();
    cs.inboundLen -= 1;
  }
}

asio::awaitable<void> Worker::inboundWriter(std::shared_ptr<ConnState> cs) {
  std::vector<Bytes> blocks;
  for (;;) {
    // closeConnState fires done and then wakes inboundWake, which brings a waiting writer back
    // here to leave. Blocks still queued are dropped.
    if (cs->done.fired() || done_.fired()) co_return;
    // Queued data goes ahead of the finish check, so the local side receives every accepted block
    // before its end of stream.
    if (!cs->inbound.empty()) {
      takeInbound(*cs, blocks);
      auto st = co_await writeLocalWindowed(*cs, blocks);
      if (!st) {
        if (cs->closed) co_return;  // closed elsewhere; whoever closed it tells the relay
        logf("[{}] #{} local write failed: {}", logPrefix(), cs->id, st.error().message());
        closeLocalIf(cs, "local write failed");
        co_await enqueueFrame(msgClose, cs->id, {});
        co_return;
      }
      continue;
    }
    if (cs->finish.fired()) {
      while (!cs->inbound.empty()) {
        takeInbound(*cs, blocks);
        if (!co_await writeLocalWindowed(*cs, blocks)) {
          if (cs->closed) co_return;
          closeLocalIf(cs, "local flush failed");
          co_await enqueueFrame(msgClose, cs->id, {});
          co_return;
        }
      }
      std::error_code ec;
      // Shuts down sending only: the local program sees end of file but can still answer through
      // localReader.
      cs->conn.shutdown(asio::socket_base::shutdown_send, ec);
      if (ec) {
        closeLocalIf(cs, "local half-close unavailable");
        co_await enqueueFrame(msgClose, cs->id, {});
        co_return;
      }
      cs->writeEOF = true;
      if (cs->readEOF.load()) closeLocalIf(cs, "stream complete");
      co_return;
    }
    co_await cs->inboundWake.wait();
  }
}

}  // namespace vdft::tunnel
