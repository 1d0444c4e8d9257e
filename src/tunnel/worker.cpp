#include "tunnel/worker.hpp"

#include <array>
#include <cstring>

#include <openssl/rand.h>

#include "base/task_failure.hpp"
#include "tunnel/use_tuple.hpp"
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/format.hpp"
#include "base/log.hpp"
#include "tunnel/framed_conn.hpp"
#include "tunnel/net.hpp"

namespace vdft::tunnel {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// One gather write carries at most this much, so a burst cannot starve the watchdog's view
// of a stalled write.
constexpr std::size_t kMaxBatchFrames = 256;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// Payloads up to this size are copied next to their header, so that a batch of small frames
// (datagrams, credits, closes) is a few buffers, not two per frame: Asio hands the kernel at
// most 64 buffers per system call.
constexpr std::size_t kCopiedPayload = 2048;
// Frames the reader handles before it yields the strand.
constexpr std::size_t kReaderFramesPerTurn = 64;

std::string makeInstanceID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The system RNG failing is not survivable for an identity; fall back to the kernel.
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr || std::fread(raw, 1, sizeof raw, f) != sizeof raw) std::abort();
    std::fclose(f);
  }
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;  // 128 bits -> 26 characters
}

}  // namespace

const std::string& processInstanceID() {
  static const std::string id = makeInstanceID();
  return id;
}

ConnState::ConnState(const asio::any_io_executor& ex, std::uint32_t id, bool windows)
    : conn(ex), id(id), inboundWake(ex), writeDeadline(ex) {
  if (windows) {
    sendWindow = std::make_unique<Window>();
    receiveWindow = std::make_unique<Window>();
  }
}

UdpSession::UdpSession(const asio::any_io_executor& ex, std::uint32_t id, int localPort)
    : id(id), localPort(localPort), conn(ex), lastLocal(Clock::now()) {}

namespace {
std::shared_ptr<EndpointRhythm> rhythmFor(const std::shared_ptr<RelayRhythms>& rhythms, const Config& cfg) {
  if (!rhythms) return std::make_shared<EndpointRhythm>();
  return rhythms->endpoint(cfg.controlHost, cfg.controlPort == 0 ? kDefaultControlPort : cfg.controlPort);
}
}  // namespace

std::shared_ptr<Worker> Worker::create(Config cfg, WorkerTiming timing, std::shared_ptr<RelayRhythms> rhythms) {
  return std::shared_ptr<Worker>(new Worker(std::move(cfg), timing, std::move(rhythms)));
}

Worker::Worker(Config cfg, WorkerTiming timing, std::shared_ptr<RelayRhythms> rhythms)
    : cfg_(std::move(cfg)),
      timing_(timing),
      strand_(asio::make_strand(workerContext().get_executor())),
      writerWake_(strand_),
      keepAliveWake_(strand_),
      watchdogWake_(strand_),
      dialRoom_(strand_),
      rhythm_(rhythmFor(rhythms, cfg_)),
      liveness_(rhythm_, timing.liveness, Clock::now()),
      drops_(timing.dropLogPeriod) {
  if (cfg_.clientInstanceID.empty()) cfg_.clientInstanceID = processInstanceID();
  if (cfg_.controlPort == 0) cfg_.controlPort = kDefaultControlPort;
}

Worker::~Worker() = default;

std::string Worker::logPrefix() const {
  std::string shortID = cfg_.tunnelID.substr(0, std::min<std::size_t>(8, cfg_.tunnelID.size()));
  std::string proto = cfg_.protocol;
  for (char& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string host = dialerHost(cfg_.dialer.get());
  const char* suffix = cfg_.extraPortID.empty() ? "" : " extra";
  if (host == "127.0.0.1") return fmt::format("{} {} :{}->:{}{}", shortID, proto, cfg_.localPort, cfg_.remotePort, suffix);
  return fmt::format("{} {} {}:{}->:{}{}", shortID, proto, host, cfg_.localPort, cfg_.remotePort, suffix);
}

std::shared_ptr<LocalDialer> Worker::dialerForUse() const {
  if (cfg_.dialer) return cfg_.dialer;
  return std::make_shared<LocalDialer>("");
}

Status Worker::start() {
  return asio::co_spawn(strand_, startAsync(), asio::use_future).get();
}

asio::awaitable<Status> Worker::startAsync() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  if (ex != asio::any_io_executor(strand_)) {
    co_return co_await asio::co_spawn(strand_, startAsync(), asio::use_awaitable);
  }
  std::string addr = joinHostPort(cfg_.controlHost, cfg_.controlPort);
  // A stop gives up the dial at once, name lookup included: the runner's stop must not
  // wait for a slow name server or a node that does not answer.
  auto sock = co_await dialTcp(cfg_.controlHost, cfg_.controlPort, timing_.connectTimeout, cfg_.controlLookup, &done_);
  if (!sock) co_return fail(Error::withCause(fmt::format("connect to node {}: {}", addr, sock.error().message()), sock.error()));
  setKeepAlive(*sock, std::chrono::seconds(30));
  setUserTimeout(*sock, timing_.controlUserTimeout);

  HelloFields h{cfg_.clientInstanceID, cfg_.controlToken, cfg_.extraPortID, cfg_.protocol, cfg_.remotePort, cfg_.tunnelID};
  const std::string hello = buildHello(h);
  auto stopped = [&] {
    std::error_code ignored;
    sock->close(ignored);
    // The stop's own cause, like a dial the stop gave up.
    return fail(Error(fmt::format("connect to node {}: operation was canceled", addr), kOperationCanceled));
  };
  // A stopped worker sends no hello, so no tunnel connection starts on the relay. stop()
  // marks itself under `setupMu_`, and the hello's first write is made under it without
  // waiting (a fresh socket takes a hello whole); the rest, if any, is cut off by stop()
  // closing the socket, and a hello cut short is none.
  std::size_t sent = 0;
  std::error_code wec;
  bool stoppedFirst = false;
  {
    std::lock_guard lock(setupMu_);
    stoppedFirst = stopOnce_.load();
    if (!stoppedFirst) {
      sock->non_blocking(true, wec);
      if (!wec) sent = sock->write_some(asio::buffer(hello), wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) wec.clear();
      setupSock_ = &*sock;
    }
  }
  if (stoppedFirst) co_return stopped();
  std::string writeErr;
  if (wec) writeErr = "write: " + netErrorText(wec);
  else if (sent < hello.size()) {
    asio::steady_timer deadline(strand_, timing_.helloWriteDeadline);
    auto res = co_await (asio::async_write(*sock, asio::buffer(hello.data() + sent, hello.size() - sent), useTuple) ||
                         deadline.async_wait(useTuple));
    if (res.index() == 1) writeErr = "write: i/o timeout";
    else if (auto [ec, n] = std::get<0>(res); ec) writeErr = "write: " + netErrorText(ec);
  }
  setupSock_ = nullptr;
  if (stopOnce_.load()) co_return stopped();
  if (!writeErr.empty()) {
    std::error_code ignored;
    sock->close(ignored);
    co_return fail("send hello: " + writeErr);
  }
  sock->non_blocking(false, wec);
  framed_ = std::make_unique<FramedConn>(std::move(*sock), timing_.frameWriteDeadline, timing_.controlUnsentLimit);
  {
    // The relay's silence counts from here; what is known of its rhythm is read as it runs.
    std::lock_guard lock(livenessMu_);
    liveness_ = RelayLiveness(rhythm_, timing_.liveness, Clock::now());
  }
  asio::co_spawn(strand_, [self] { return self->reader(); }, endOnEscape());
  asio::co_spawn(strand_, [self] { return self->writer(); }, endOnEscape());
  asio::co_spawn(strand_, [self] { return self->keepAlive(); }, endOnEscape());
  asio::co_spawn(strand_, [self] { return self->watchdog(); }, endOnEscape());
  co_return Status{};
}

void Worker::stop() {
  {
    std::lock_guard lock(setupMu_);  // a hello is sent either before this or not at all
    if (stopOnce_.exchange(true)) return;
  }
  done_.fire();
  asio::dispatch(strand_, [self = shared_from_this()] { self->stopOnStrand(); });
}

void Worker::stopOnStrand() {
  if (framed_) framed_->close();
  if (setupSock_ != nullptr) {
    std::error_code ignored;
    setupSock_->close(ignored);
  }
  std::map<std::uint32_t, std::shared_ptr<ConnState>> conns;
  std::map<std::uint32_t, std::shared_ptr<UdpSession>> flows;
  {
    std::unique_lock lock(mu_);
    conns.swap(localConns_);
    flows.swap(udpSessions_);
    noteOpenLocked();
  }
  for (auto& [id, cs] : conns) closeConnState(*cs);
  for (auto& [id, s] : flows) closeUDPSession(*s);
  writerWake_.wake();
  keepAliveWake_.wake();
  watchdogWake_.wake();
  dialRoom_.wake();
  wakeRoomWaiters();
}

std::function<void(std::exception_ptr)> Worker::endOnEscape() {
  return reportEscapes([self = shared_from_this()](const std::string& what) {
    self->endWith("internal error: " + what, "internal error: " + what);
  });
}

void Worker::endWith(const std::string& line, const std::string& reason) {
  if (done_.fired()) return;  // stopped already: whatever failed after that is no news
  {
    std::lock_guard lock(livenessMu_);
    if (lossReason_.empty()) lossReason_ = reason;
  }
  logf("[{}] {}", logPrefix(), line);
  stop();
}

bool Worker::hasLocalConn(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  return localConns_.contains(id);
}

std::shared_ptr<ConnState> Worker::getLocalConn(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = localConns_.find(id);
  return it == localConns_.end() ? nullptr : it->second;
}

std::map<std::uint32_t, std::shared_ptr<ConnState>> Worker::localSnapshot() const {
  std::shared_lock lock(mu_);
  return localConns_;
}

bool Worker::hasUDPSession(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  return udpSessions_.contains(id);
}

std::size_t Worker::udpSessionCount() const {
  std::shared_lock lock(mu_);
  return udpSessions_.size();
}

void Worker::account(SendItem& item) {
  if (!item.data.empty()) {
    pendingBytesTotal_ += static_cast<std::int64_t>(item.data.size());
    if (item.conn) item.conn->pending += static_cast<std::int64_t>(item.data.size());
  }
  pendingFramesTotal_ += 1;
}

void Worker::finishSendItem(SendItem& item) {
  if (!item.data.empty()) {
    pendingBytesTotal_ -= static_cast<std::int64_t>(item.data.size());
    if (item.conn) item.conn->pending -= static_cast<std::int64_t>(item.data.size());
  }
  pendingFramesTotal_ -= 1;
  item.conn.reset();
  if (item.msgType == msgUDPData) recycleDatagramBuffer(std::move(item.data));
}

void Worker::wakeRoomWaiters() {
  for (Waker* w : roomWaiters_) w->wake();
}

asio::awaitable<bool> Worker::enqueueFrame(std::uint8_t type, std::uint32_t connID, Bytes payload) {
  if (type == msgUDPData) co_return queueDatagram(SendItem{type, connID, std::move(payload), Clock::now(), nullptr});
  SendItem item{type, connID, std::move(payload), Clock::now(), nullptr};
  if (type == msgData) item.conn = getLocalConn(connID);
  account(item);

  if (type == msgPing) {
    if (done_.fired() || sched_.pings() >= timing_.priorityQueueCapacity) {
      finishSendItem(item);
      co_return false;
    }
    sched_.push(std::move(item));
    writerWake_.wake();
    co_return true;
  }
  if (done_.fired()) {
    finishSendItem(item);
    co_return false;
  }
  if (sched_.reliable() < timing_.sendQueueCapacity) {
    sched_.push(std::move(item));
    writerWake_.wake();
    co_return true;
  }

  // Full reliable queue: with flow control only this task waits; without it a queue that
  // stays full means the link is dead, so the worker gives up after the stall limit.
  bool flow = flowControl_.load();
  std::shared_ptr<ConnState> conn = flow ? getLocalConn(connID) : nullptr;
  auto deadline = flow ? Clock::time_point::max() : Clock::now() + timing_.reliableQueueStall;
  Waker waiter(strand_);
  roomWaiters_.push_back(&waiter);
  enum { room, cancelled, stalled } outcome;
  for (;;) {
    if (done_.fired() || (conn && conn->done.fired())) {
      outcome = cancelled;
      break;
    }
    if (sched_.reliable() < timing_.sendQueueCapacity) {
      outcome = room;
      break;
    }
    if (!flow && Clock::now() >= deadline) {
      outcome = stalled;
      break;
    }
    co_await waiter.waitUntil(deadline);
  }
  std::erase(roomWaiters_, &waiter);
  if (outcome == room) {
    sched_.push(std::move(item));
    writerWake_.wake();
    co_return true;
  }
  finishSendItem(item);
  if (outcome == stalled) {
    endWith(fmt::format("#{} reliable send queue stalled, reconnecting control link", connID),
            "reliable send queue stalled");
    stop();
  }
  co_return false;
}

void Worker::enqueueClose(std::uint32_t id) {
  // Fire-and-forget from plain functions; ordering relative to the caller's later frames
  // does not matter for a close.
  asio::co_spawn(strand_, [self = shared_from_this(), id]() -> asio::awaitable<void> {
    co_await self->enqueueFrame(msgClose, id, {});
  }, endOnEscape());
}

bool Worker::nextSendItem(SendItem& out) {
  if (!sched_.pop(out)) return false;
  if (SendScheduler::isReliable(out.msgType) && !roomWaiters_.empty()) wakeRoomWaiters();
  return true;
}

namespace {
// How many of the batch's frames `wrote` bytes cover whole, and (in `off`) their bytes.
std::size_t framesWritten(const std::vector<SendItem>& batch, std::size_t wrote, std::size_t& off) {
  std::size_t whole = 0;
  off = 0;
  while (whole < batch.size() && wrote - off >= kFrameHeaderSize + batch[whole].data.size()) {
    off += kFrameHeaderSize + batch[whole].data.size();
    ++whole;
  }
  return whole;
}

// The buffers of the bytes after the first `skip` of frame `i`, its header encoded into
// `headerBuf`; the frame's connection id.
std::uint32_t restOfFrame(const std::vector<SendItem>& batch, std::size_t i, std::size_t skip, Bytes& headerBuf,
                          std::vector<asio::const_buffer>& rest) {
  const SendItem& b = batch[i];
  std::uint8_t* header = headerBuf.data();
  encodeHeader(header, b.msgType, b.connID, b.data.size());
  rest.clear();
  if (skip < kFrameHeaderSize) {
    rest.push_back(asio::buffer(header + skip, kFrameHeaderSize - skip));
    rest.push_back(asio::buffer(b.data));
  } else {
    rest.push_back(asio::buffer(b.data) + (skip - kFrameHeaderSize));
  }
  return b.connID;
}
}  // namespace

bool Worker::settleBatch(std::vector<SendItem>& batch, std::size_t wrote, Bytes& header,
                         std::vector<asio::const_buffer>& rest) {
  std::size_t off = 0;  // the bytes of the frames written whole
  const std::size_t whole = framesWritten(batch, wrote, off);
  const bool cut = whole < batch.size() && wrote > off;  // a frame partly written
  for (std::size_t i = batch.size(); i > whole + (cut ? 1 : 0); --i) sched_.unpop(std::move(batch[i - 1]));
  for (std::size_t i = 0; i < whole; ++i) finishSendItem(batch[i]);
  if (cut) {
    // Nothing may go between the bytes of one frame: its rest is written before anything.
    currentWriteConnID_ = restOfFrame(batch, whole, wrote - off, header, rest);
    cutItem_ = std::move(batch[whole]);
  }
  return cut;
}

// The rest of a frame cut short, or (nothing written) a wait until the socket takes more.
asio::awaitable<Status> Worker::sendRestOrWait(bool cut, const std::vector<asio::const_buffer>& rest) {
  if (cut) co_return co_await framed_->sendBuffers(rest);
  co_return co_await framed_->waitWritable();
}

asio::awaitable<void> Worker::writer() {
  std::vector<SendItem> batch;
  std::vector<asio::const_buffer> bufs;
  // Headers and small payloads. A batch stops once it holds kMaxBatchBytes (headers
  // included), so it never stages more than this; left uninitialised, so the pages a
  // batch of bulk frames never reaches are never made resident.
  std::unique_ptr<std::uint8_t[]> stagingBuf(new std::uint8_t[kMaxBatchBytes + kFrameHeaderSize + kCopiedPayload]);
  std::uint8_t* staging = stagingBuf.get();
  batch.reserve(kMaxBatchFrames);
  bufs.reserve(kMaxBatchFrames * 2);
  Bytes header(kFrameHeaderSize);  // of a frame cut short
  std::vector<asio::const_buffer> rest;
  std::string failure;
  for (;;) {
    if (done_.fired()) break;
    batch.clear();
    bufs.clear();
    std::size_t bytes = 0;
    SendItem item;
    auto now = Clock::now();
    while (batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes && nextSendItem(item)) {
      if (item.msgType == msgUDPData && now - item.at > timing_.staleDatagram) {
        drops_.add(DropReason::stale);
        finishSendItem(item);  // stale: late datagrams are worse than lost ones
        continue;
      }
      bytes += item.data.size() + kFrameHeaderSize;
      batch.push_back(std::move(item));
    }
    if (batch.empty()) {
      co_await writerWake_.wait();
      continue;
    }
    std::size_t used = 0, runStart = 0;  // staged bytes; where the current staged run began
    for (auto& b : batch) {
      encodeHeader(staging + used, b.msgType, b.connID, b.data.size());
      used += kFrameHeaderSize;
      if (b.data.size() <= kCopiedPayload) {
        if (!b.data.empty()) std::memcpy(staging + used, b.data.data(), b.data.size());
        used += b.data.size();
        continue;
      }
      bufs.push_back(asio::buffer(staging + runStart, used - runStart));
      bufs.push_back(asio::buffer(b.data));
      runStart = used;
    }
    if (used > runStart) bufs.push_back(asio::buffer(staging + runStart, used - runStart));
    // The write "under way" (for the watchdog) begins when the socket first takes nothing.
    currentWriteConnID_ = batch.front().connID;
    if (currentWriteStart_.load() == 0) currentWriteStart_ = nowMs();
    // The socket takes what it can send soon (its unsent-data limit); the frames it did not
    // take at all go back to the scheduler, so that a frame queued meanwhile (a player's
    // small message) can still go ahead of them.
    std::size_t wrote = 0;
    if (!framed_->writeNow(bufs, wrote, failure)) {
      for (auto& b : batch) finishSendItem(b);
      break;
    }
    const bool cut = settleBatch(batch, wrote, header, rest);
    Status sent;
    if (cut || wrote == 0) sent = co_await sendRestOrWait(cut, rest);
    if (cut) finishSendItem(cutItem_);
    if (wrote > 0) currentWriteStart_ = 0;
    if (!sent) failure = sent.error().message();
    if (!failure.empty()) break;
  }
  currentWriteStart_ = 0;
  if (!failure.empty()) {
    endWith("send failed, reconnecting tunnel: " + failure, "send failed: " + failure);
    stop();
  }
  // Drain: nothing queued will be written any more.
  SendItem item;
  while (nextSendItem(item)) finishSendItem(item);
  pendingBytesTotal_ = 0;
  pendingFramesTotal_ = 0;
}

asio::awaitable<void> Worker::reader() {
  for (std::size_t frames = 1;; ++frames) {
    // A read can hold hundreds of small frames: let the other tasks (the writer, local UDP
    // reads) run now and then, or a flood of datagrams one way starves the other.
    if (frames % kReaderFramesPerTurn == 0) {
      flushLocalUDP();
      co_await asio::post(strand_, asio::use_awaitable);
    }
    // Datagrams staged for the local side go out before the reader waits for more bytes.
    if (!framed_->frameReady()) flushLocalUDP();
    auto f = co_await framed_->recv();
    if (!f) {
      endWith("control connection lost: " + f.error().message(), "control connection lost: " + f.error().message());
      stop();
      co_return;
    }
    if (done_.fired()) co_return;
    noteRelayFrame(f->type == msgPing);
    if (f->type != msgUDPData) flushLocalUDP();  // only datagram handling never waits
    switch (f->type) {
      case msgNewConn: co_await handleNewConn(f->connId); break;
      case msgData:
        if (handleData(f->connId, std::move(f->payload))) co_await readerEnqueue(msgClose, f->connId);
        if (dialHeld_.load() >= timing_.dialHeldBytes) co_await waitForDialRoom();
        break;
      case msgClose: closeLocal(f->connId, ""); break;
      case msgPing: co_await enqueueFrame(msgPing, 0, std::move(f->payload)); break;
      case msgUDPData: co_await handleUDPData(f->connId, std::move(f->payload)); break;
      case msgCapability: {
        if (f->connId != 0) break;
        std::string_view name(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
        if (name == kCapHalfClose) halfClose_ = true;
        else if (name == kCapWindow && halfClose_.load()) {
          flowControl_ = true;
          logf("[{}] TCP flow control enabled", logPrefix());
        }
        break;
      }
      case msgHalfClose: {
        if (!halfClose_.load()) break;
        if (auto cs = getLocalConn(f->connId); cs && !cs->finishFired) {
          cs->finishFired = true;
          cs->finish.fire();
          cs->inboundWake.wake();
        }
        break;
      }
      case msgWindowUpdate: {
        auto cs = getLocalConn(f->connId);
        if (cs && cs->sendWindow && !cs->sendWindow->add(f->payload)) {
          closeLocal(f->connId, "invalid window update");
          co_await readerEnqueue(msgClose, f->connId);
        }
        break;
      }
      default: break;  // unknown types are skipped
    }
  }
}

asio::awaitable<void> Worker::keepAlive() {
  auto next = Clock::now() + timing_.firstKeepAlive;
  for (;;) {
    while (!done_.fired() && Clock::now() < next) co_await keepAliveWake_.waitUntil(next);
    if (done_.fired()) co_return;
    co_await enqueueFrame(msgPing, 0, {});
    next = Clock::now() + timing_.keepAlivePeriod;
  }
}

asio::awaitable<void> Worker::watchdog() {
  for (;;) {
    co_await watchdogWake_.waitUntil(Clock::now() + timing_.watchdogPeriod);
    if (done_.fired()) {
      logDrops(true);  // what the last period dropped is not left unsaid
      co_return;
    }
    logDrops();
    std::int64_t now = nowMs();

    // 0. A relay whose rhythm is known and that has fallen silent is frozen or unreachable.
    if (relaySilenceEnded()) co_return;

    // 1. A single frame that takes too long to write: drop its connection, not the link.
    if (!flowControl_.load()) {
      std::int64_t start = currentWriteStart_.load();
      auto id = static_cast<std::uint32_t>(currentWriteConnID_.load());
      if (start != 0 && now - start > timing_.writerStall.count() && id != 0 && hasLocalConn(id)) {
        logf("[{}] #{} writer stalled, closing slow connection", logPrefix(), id);
        closeLocal(id, "writer stalled");
        co_await enqueueFrame(msgClose, id, {});
      }
    }

    // 2. Connections whose queued bytes stay high.
    for (auto& [id, cs] : localSnapshot()) {
      std::int64_t pending = cs->pending.load();
      if (pending > timing_.slowConsumerBytes) {
        std::int64_t since = cs->slowSince.load();
        if (since == 0) {
          cs->slowSince = now;
        } else if (now - since > timing_.slowConsumerAfter.count()) {
          logf("[{}] #{} slow consumer ({} KB pending), closing connection", logPrefix(), id, pending / 1024);
          closeLocal(id, "slow consumer");
          co_await enqueueFrame(msgClose, id, {});
        }
      } else {
        cs->slowSince = 0;
      }
    }

    // 3. Congestion of the whole queue: reported once per episode, nothing closed.
    std::int64_t total = pendingBytesTotal_.load();
    if (total > timing_.congestionBytes) {
      std::int64_t zero = 0;
      congestedSince_.compare_exchange_strong(zero, now);
      bool inactive = false;
      if (congestionActive_.compare_exchange_strong(inactive, true))
        logf("[{}] send queue congested ({} KB, {} frames)", logPrefix(), total / 1024, pendingFramesTotal_.load());
    } else {
      std::int64_t since = congestedSince_.load();
      if (since != 0 && total < timing_.recoveryBytes && now - since > timing_.congestionRecoveryAfter.count()) {
        congestedSince_ = 0;
        bool active = true;
        if (congestionActive_.compare_exchange_strong(active, false)) logf("[{}] send queue recovered", logPrefix());
      }
    }
  }
}

}  // namespace vdft::tunnel
