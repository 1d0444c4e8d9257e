/*
 * Plays a relay server for tunnel clients: each control connection gets its own public TCP and UDP
 * port, and the traffic there is carried as frames over that one connection. All socket work runs
 * in coroutines on a single thread, so session state needs no locks; only the session and frame
 * records are shared with callers, under a mutex. A session reads the hello, binds its ports,
 * starts its writer, accept, UDP and ping coroutines and then becomes the frame reader. Whatever
 * goes to the client passes through one output queue, which keeps frames in order. Calls that act
 * on live sessions wait for the node's thread, so they need a started node.
 */
#include "sim/relay_node.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "tunnel/net.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/udp_batch.hpp"
#include "tunnel/use_tuple.hpp"
#include "tunnel/window.hpp"

namespace vdft::sim {

using asio::ip::tcp;
using asio::ip::udp;
using tunnel::Bytes;
using tunnel::useTuple;
using tunnel::Waker;
using tunnel::Window;

namespace {
// The node stops reading public sockets while this much is queued for the client.
constexpr std::size_t kControlBacklogLimit = 4 * 1024 * 1024;
// Frames the writer joins into one write on the control connection.
constexpr std::size_t kMaxBatch = 64;
// Public UDP socket buffers: room for bursts, so the node is not where datagrams are lost.
constexpr int kPublicUdpBuffer = 4 << 20;
// Blocks written to a public connection with one gather write.
constexpr std::size_t kMaxPublicBatch = 16;
// Frames one read of a public connection can fill.
constexpr std::size_t kReadFrames = 16;
// Bounds the idle buffers a session keeps: 256 of 16 KiB make about 4 MiB with flow control, 256
// of 64 KiB about 16 MiB without.
constexpr std::size_t kFramePoolSize = 256;
}  // namespace

class ControlSession;

// State shared by the node's thread and its callers. The mutex covers infos, frames and
// nextSerial, the two flags are atomic, and the session list and thaw timers belong to the node's
// thread.
struct RelayNode::Impl {
  // Declared first so it is destroyed last: pending coroutines die with it, and they only
  // hold plain pointers back to this object.
  asio::io_context io;
  RelayOptions opts;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  // Set directly by callers; the session's reader polls it.
  std::atomic<bool> stalled{false};
  std::atomic<bool> frozen{false};
  // These point at timers inside suspended whileFrozen() coroutines, each of which removes its own
  // entry on waking.
  std::vector<asio::steady_timer*> thawWaiters;  // node thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RelaySessionInfo> infos;
  std::vector<ReceivedFrame> frames;
  // Starts at 1 so that a session's serial of 0 can mean that it has no entry in infos.
  std::uint64_t nextSerial = 1;
  // Only touched on the node's thread.
  std::vector<std::weak_ptr<ControlSession>> live;

  asio::awaitable<void> acceptLoop();
  // Returns once the node is not frozen (at once when it is not). Node thread only.
  asio::awaitable<void> whileFrozen() {
    // A loop, because the node may be frozen again between the cancelled wait and this coroutine's
    // turn to run.
    while (frozen.load()) {
      // This expiry is never reached; only the cancel in freeze(false) ends the wait.
      asio::steady_timer thaw(io, asio::steady_timer::time_point::max());
      thawWaiters.push_back(&thaw);
      co_await thaw.async_wait(useTuple);
      std::erase(thawWaiters, &thaw);
    }
  }
  // The callback runs with the mutex held, so it must not call anything that takes it again.
  void updateInfo(std::uint64_t serial, const std::function<void(RelaySessionInfo&)>& f) {
    std::lock_guard lock(mu);
    for (auto& i : infos)
      if (i.serial == serial) f(i);
    cv.notify_all();
  }
  void record(std::uint64_t serial, const tunnel::Frame& f) {
    if (!opts.recordFrames) return;
    // The size is kept for each frame but the contents only up to 64 bytes: a 16384-byte data
    // frame is recorded with its size and an empty payload.
    ReceivedFrame r{serial, f.type, f.connId, f.payload.size(), {}};
    if (f.payload.size() <= 64) r.payload = f.payload;
    std::lock_guard lock(mu);
    frames.push_back(std::move(r));
    cv.notify_all();
  }
  ~Impl() { acceptor.reset(); }
  // Runs f on the node's thread and blocks until it has finished, rethrowing what it throws. The
  // thread must be running, and the caller must not be on it: either way the wait would never end.
  template <class F>
  void onNodeThread(F&& f) {
    asio::co_spawn(io, [f = std::forward<F>(f)]() -> asio::awaitable<void> { f(); co_return; }, asio::use_future).get();
  }
};

// One public TCP connection, shared by the session's map, its reader coroutine and its writer
// coroutine. The sockets and buffers live until the last of them lets go; closed tells the others
// to stop.
struct PublicConn {
  PublicConn(tcp::socket s, std::uint32_t id) : sock(std::move(s)), id(id), wake(sock.get_executor()) {}
  tcp::socket sock;
  std::uint32_t id;
  // Client data waiting for the public socket: dispatch() appends, publicWriter() drains.
  std::deque<Bytes> out;
  Waker wake;
  // Fired on close to release a reader that is waiting for send credit; wake serves the writer
  // instead.
  Signal done;
  bool closed = false;
  bool clientHalfClosed = false;  // the client finished sending (msgHalfClose received)
  bool publicEOF = false;         // the public peer finished sending (msgHalfClose sent)
  // Set once the queued data is written and our sending side is shut down, which is later than
  // clientHalfClosed.
  bool sendShut = false;
  // Both windows stay null when the session runs without flow control, and the code tests for that
  // before using them.
  std::unique_ptr<Window> sendWindow;     // credit the client granted us
  std::unique_ptr<Window> receiveWindow;  // credit we granted the client
};

// One client's control connection with its public side. Each coroutine holds a shared pointer to
// the session while the node keeps only weak ones, so the session lives until its last coroutine
// ends. After a wait, coroutines must check closed_ again before using the sockets.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(RelayNode::Impl* node, tcp::socket s)
      : node_(node), control_(std::move(s)), writerWake_(control_.get_executor()),
        pubTcp_(control_.get_executor()), pubUdp_(control_.get_executor()), pingTimer_(control_.get_executor()) {}

  asio::awaitable<void> run();
  void close();
  // Takes the bytes as they are, already framed or deliberately not, and drops them once the
  // session is closed.
  void enqueueRaw(Bytes b) {
    if (closed_) return;
    outBytes_ += b.size();
    outq_.push_back(std::move(b));
    writerWake_.wake();
  }
  void send(std::uint8_t type, std::uint32_t id, const std::uint8_t* p, std::size_t n) {
    enqueueRaw(tunnel::encodeFrame(type, id, p, n));
  }
  // Data frame buffers come back from the writer: a steady transfer allocates nothing.
  Bytes takeFrameBuffer() {
    // An empty buffer is a valid answer: the caller's resize then allocates it.
    if (framePool_.empty()) return Bytes();
    Bytes b = std::move(framePool_.back());
    framePool_.pop_back();
    return b;
  }

 private:
  asio::awaitable<void> writer();
  asio::awaitable<void> reader();
  asio::awaitable<void> acceptPublic();
  asio::awaitable<void> udpLoop();
  asio::awaitable<void> pinger();
  asio::awaitable<void> publicReader(std::shared_ptr<PublicConn> c);
  asio::awaitable<void> publicWriter(std::shared_ptr<PublicConn> c);
  void dispatch(tunnel::Frame& f);
  void closeConn(const std::shared_ptr<PublicConn>& c, bool tellClient);
  void maybeComplete(const std::shared_ptr<PublicConn>& c);

  RelayNode::Impl* node_;
  tcp::socket control_;
  tunnel::FrameParser parser_;
  std::uint64_t serial_ = 0;
  std::deque<Bytes> outq_;
  // Bytes queued or being written. They are subtracted only after the write, so a batch in flight
  // still counts towards the backlog limit.
  std::size_t outBytes_ = 0;
  std::vector<Bytes> framePool_;
  Waker writerWake_;
  // Readers of public connections held back by the backlog limit. The wakers live in those
  // coroutines, which take them out again on resuming.
  std::vector<Waker*> backlogWaiters_;
  tcp::acceptor pubTcp_;
  udp::socket pubUdp_;
  std::map<std::uint32_t, std::shared_ptr<PublicConn>> conns_;
  // Starts at 1; id 0 is used for frames that belong to no connection, such as pings and
  // capabilities.
  std::uint32_t nextConn_ = 1;
  // The two maps mirror each other and are filled together. Entries stay for the life of the
  // session, so a sender's address keeps its flow id.
  std::map<udp::endpoint, std::uint32_t> flowIds_;
  std::map<std::uint32_t, udp::endpoint> flowEps_;
  std::uint32_t nextFlow_ = 1;
  bool halfClose_ = false;
  bool flowControl_ = false;
  bool closed_ = false;
  Signal done_;
  asio::steady_timer pingTimer_;
};

// Does the handshake, then serves as the session's reader. A failure before the serial is assigned
// closes the connection without leaving a session record.
asio::awaitable<void> ControlSession::run() {
  auto self = shared_from_this();
  std::error_code nodelay;
  control_.set_option(tcp::no_delay(true), nodelay);  // small frames (credit, pings) go out at once
  // The hello: one JSON object, no length prefix.
  std::string text;
  std::size_t helloLen = 0;
  char buf[4096];
  // The hello may arrive in pieces: a scan result of 0 means the object is not complete yet, so
  // more is read. Text that cannot be a JSON object, or more than 65536 bytes in all, ends the
  // session.
  while (helloLen == 0) {
    auto [ec, n] = co_await control_.async_read_some(asio::buffer(buf), useTuple);
    if (node_->frozen) co_await node_->whileFrozen();
    if (ec || closed_) co_return close();
    text.append(buf, n);
    auto r = tunnel::scanJsonObject(text);
    if (!r || text.size() > 65536) co_return close();
    helloLen = *r;
  }
  auto hello = tunnel::parseHello(std::string_view(text).substr(0, helloLen));
  if (!hello) co_return close();
  // Without a validate function, any hello that parses is accepted.
  if (node_->opts.validate && !node_->opts.validate(hello->fields.tunnelId, hello->fields.controlToken)) co_return close();
  // Bytes behind the hello are already the start of the frame stream. They go to the parser, which
  // would otherwise begin in the middle of a frame.
  if (text.size() > helloLen)
    parser_.append(reinterpret_cast<const std::uint8_t*>(text.data()) + helloLen, text.size() - helloLen);

  std::error_code ec;
  auto addr = asio::ip::make_address(node_->opts.address);
  pubTcp_.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
  pubTcp_.set_option(tcp::acceptor::reuse_address(true), ec);
  const auto& hf = hello->fields;
  // Only one socket can get the requested port. With remotePort 25565 and protocol "tcp", TCP
  // tries 25565 and UDP takes a free port; a protocol containing "udp" swaps the two.
  const bool wantPort = node_->opts.bindRequestedPort && hf.remotePort > 0 && hf.remotePort < 65536;
  const bool udpHello = hf.protocol.find("udp") != std::string::npos;
  auto tcpPort = static_cast<unsigned short>(wantPort && !udpHello ? hf.remotePort : 0);
  auto udpPort = static_cast<unsigned short>(wantPort && udpHello ? hf.remotePort : 0);
  pubTcp_.bind(tcp::endpoint(addr, tcpPort), ec);
  // A requested port that cannot be bound falls back to a free one instead of refusing the tunnel;
  // the session record shows the port really used.
  if (ec && tcpPort != 0) pubTcp_.bind(tcp::endpoint(addr, 0), ec);
  if (!ec) pubTcp_.listen(1024, ec);
  pubUdp_.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
  pubUdp_.bind(udp::endpoint(addr, udpPort), ec);
  if (ec && udpPort != 0) pubUdp_.bind(udp::endpoint(addr, 0), ec);
  if (ec) co_return close();
  {
    std::error_code ignored;
    pubUdp_.set_option(asio::socket_base::receive_buffer_size(kPublicUdpBuffer), ignored);
    pubUdp_.set_option(asio::socket_base::send_buffer_size(kPublicUdpBuffer), ignored);
    // udpLoop() reads until nothing is left and dispatch() sends directly; on a blocking socket
    // either could hold up the whole node.
    pubUdp_.non_blocking(true, ignored);
  }

  RelaySessionInfo info;
  info.hello = hello->fields;
  info.offeredCapabilities = hello->capabilities;
  info.publicTcpPort = pubTcp_.local_endpoint(ec).port();
  info.publicUdpPort = pubUdp_.local_endpoint(ec).port();
  auto mode = node_->opts.capabilities;
  // The node's configured mode alone decides; what the client offered is only recorded. Flow
  // control is on for "both" only: windowBeforeHalfClose announces the same two names in reverse
  // order but runs without windows.
  halfClose_ = mode != CapabilityMode::none;
  flowControl_ = mode == CapabilityMode::both;
  info.flowControl = flowControl_;
  {
    std::lock_guard lock(node_->mu);
    // From here on close() has a record to mark as closed. The ports are bound before the record
    // is published, so whoever waitForSession() wakes can use them.
    serial_ = info.serial = node_->nextSerial++;
    node_->infos.push_back(info);
    node_->cv.notify_all();
  }
  // Queued before the coroutines below start, so capabilities go out ahead of any connection, data
  // or ping frame these produce.
  auto cap = [this](std::string_view name) {
    send(tunnel::msgCapability, 0, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  };
  switch (mode) {
    case CapabilityMode::none: break;
    case CapabilityMode::halfCloseOnly: cap(tunnel::kCapHalfClose); break;
    case CapabilityMode::both: cap(tunnel::kCapHalfClose); cap(tunnel::kCapWindow); break;
    case CapabilityMode::windowBeforeHalfClose: cap(tunnel::kCapWindow); cap(tunnel::kCapHalfClose); break;
  }
  asio::co_spawn(control_.get_executor(), [self] { return self->writer(); }, asio::detached);
  asio::co_spawn(control_.get_executor(), [self] { return self->acceptPublic(); }, asio::detached);
  asio::co_spawn(control_.get_executor(), [self] { return self->udpLoop(); }, asio::detached);
  if (node_->opts.pingInterval.count() > 0)
    asio::co_spawn(control_.get_executor(), [self] { return self->pinger(); }, asio::detached);
  // The reader runs as part of this coroutine, so run() ends when the reader does.
  co_await reader();
}

// Ends the session from any of its coroutines or from the node; repeated calls do nothing. Closing
// the sockets, cancelling the timer and waking the wakers lets each waiting coroutine resume, see
// closed_ and return.
void ControlSession::close() {
  if (closed_) return;
  closed_ = true;
  done_.fire();
  std::error_code ec;
  control_.close(ec);
  pubTcp_.close(ec);
  pubUdp_.close(ec);
  pingTimer_.cancel();
  // Moved out first because closeConn() erases from conns_, which would upset a loop running over
  // it. The client is not told, since its control connection is already closed.
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [id, c] : conns) closeConn(c, false);
  writerWake_.wake();
  for (Waker* w : backlogWaiters_) w->wake();
  if (serial_ != 0) node_->updateInfo(serial_, [](RelaySessionInfo& i) { i.open = false; });
}

asio::awaitable<void> ControlSession::writer() {
  auto self = shared_from_this();
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  while (!closed_) {
    if (outq_.empty()) {
      co_await writerWake_.wait();
      continue;
    }
    // Tested after the wait, since a freeze may begin while the queue is empty. Starting the loop
    // over also checks again for a close during the freeze.
    if (node_->frozen) {
      co_await node_->whileFrozen();
      continue;
    }
    batch.clear();
    bufs.clear();
    while (!outq_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(std::move(outq_.front()));
      outq_.pop_front();
    }
    // These only point into batch, which must stay unchanged until the write completes.
    for (auto& b : batch) bufs.push_back(asio::buffer(b));
    auto [ec, n] = co_await asio::async_write(control_, bufs, tunnel::TransferAllAtOnce{}, useTuple);
    outBytes_ -= n;
    // Woken after the count has dropped, so the held-back readers compare the new value with the
    // limit.
    for (Waker* w : backlogWaiters_) w->wake();
    if (ec) co_return close();
    // Only buffers with room for a header and 16384 bytes are worth keeping; the small ones of
    // pings and credit updates are freed.
    for (auto& b : batch)
      if (b.capacity() >= tunnel::kFrameHeaderSize + 16384 && framePool_.size() < kFramePoolSize)
        framePool_.push_back(std::move(b));
  }
}

asio::awaitable<void> ControlSession::reader() {
  auto self = shared_from_this();
  tunnel::Frame f;
  asio::steady_timer pause(control_.get_executor());
  for (;;) {
    // Bytes left unread pile up in the kernel's buffers until the client's own writes stall.
    // Checking every 2 ms spares the flag a wake-up mechanism.
    while (node_->stalled.load() && !closed_) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(useTuple);
    }
    if (node_->frozen) co_await node_->whileFrozen();
    if (closed_) co_return;
    auto st = parser_.next(f);
    if (st == tunnel::FrameParser::Status::frame) {
      // Recorded before dispatch(), which may move the payload away.
      node_->record(serial_, f);
      dispatch(f);
      continue;
    }
    if (st == tunnel::FrameParser::Status::error) co_return close();
    // Reads at least 64 KiB at a time, or more if a started frame needs it: with 100000 bytes
    // missing, the buffer offered holds all of them.
    std::size_t want = std::max<std::size_t>(65536, parser_.missing());
    auto* dst = parser_.writable(want);
    auto [ec, n] = co_await control_.async_read_some(asio::buffer(dst, want), useTuple);
    parser_.commit(n);
    // When bytes came along with the error they are parsed first; the next read reports the error
    // again.
    if (ec && n == 0) co_return close();
  }
}

void ControlSession::dispatch(tunnel::Frame& f) {
  auto it = conns_.find(f.connId);
  // A copy of the shared pointer, so the connection survives closeConn() removing it from the map.
  // Frames for an unknown id are ignored, as they may have crossed with a close.
  std::shared_ptr<PublicConn> c = it == conns_.end() ? nullptr : it->second;
  switch (f.type) {
    case tunnel::msgData:
      if (!c || c->clientHalfClosed) return;
      if (c->receiveWindow && !c->receiveWindow->consume(static_cast<std::int64_t>(f.payload.size()))) {
        closeConn(c, true);  // the client overran the credit we granted
        return;
      }
      c->out.push_back(std::move(f.payload));
      c->wake.wake();
      return;
    case tunnel::msgClose:
      if (c) closeConn(c, false);
      return;
    case tunnel::msgHalfClose:
      if (c && halfClose_) {
        // Only noted here: publicWriter() passes it on after the data queued before it.
        c->clientHalfClosed = true;
        c->wake.wake();
      }
      return;
    case tunnel::msgWindowUpdate:
      // An update that the window refuses ends this one connection, not the session.
      if (c && c->sendWindow && !c->sendWindow->add(f.payload)) closeConn(c, true);
      return;
    case tunnel::msgUDPData: {
      auto ep = flowEps_.find(f.connId);
      // A reply can only go to a flow that a public sender opened first.
      if (ep == flowEps_.end()) return;
      std::error_code ec;
      pubUdp_.send_to(asio::buffer(f.payload), ep->second, 0, ec);
      return;
    }
    default: return;  // pings and anything else: recorded only
  }
}

// tellClient is true when the node ends the connection on its own account, and false when the
// client asked for it, both directions have finished or the session itself is closing.
void ControlSession::closeConn(const std::shared_ptr<PublicConn>& c, bool tellClient) {
  if (c->closed) return;
  c->closed = true;
  c->done.fire();
  std::error_code ec;
  c->sock.close(ec);
  c->wake.wake();
  auto it = conns_.find(c->id);
  if (it != conns_.end() && it->second == c) conns_.erase(it);
  if (tellClient) send(tunnel::msgClose, c->id, nullptr, 0);
}

void ControlSession::maybeComplete(const std::shared_ptr<PublicConn>& c) {
  // The reader sets one flag and the writer the other, each calling this afterwards, so whichever
  // finishes second closes the connection. The client needs no close frame after both half-closes.
  if (c->publicEOF && c->sendShut) closeConn(c, false);
}

asio::awaitable<void> ControlSession::acceptPublic() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await pubTcp_.async_accept(useTuple);
    if (node_->frozen) co_await node_->whileFrozen();
    if (ec) {
      // Only a closed session ends the loop; a failed accept, such as a peer that gave up early,
      // must not end the public port.
      if (closed_) co_return;
      continue;
    }
    if (closed_) co_return;
    std::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true, ignored);  // the public reader reads once readable, never blocking the node
    auto c = std::make_shared<PublicConn>(std::move(sock), nextConn_++);
    if (flowControl_) {
      c->sendWindow = std::make_unique<Window>();
      c->receiveWindow = std::make_unique<Window>();
    }
    // The new-connection frame is queued before the reader starts, so the client learns the id
    // before any data arrives for it.
    conns_[c->id] = c;
    send(tunnel::msgNewConn, c->id, nullptr, 0);
    asio::co_spawn(control_.get_executor(), [self, c] { return self->publicReader(c); }, asio::detached);
    asio::co_spawn(control_.get_executor(), [self, c] { return self->publicWriter(c); }, asio::detached);
  }
}

asio::awaitable<void> ControlSession::publicReader(std::shared_ptr<PublicConn> c) {
  auto self = shared_from_this();
  const std::size_t cap = c->sendWindow ? 16384 : 65536;
  // Once readable, one read fills as many frame buffers as the bytes waiting need (up to
  // kReadFrames), each with room for its header in front: a bulk transfer costs one system
  // call per few hundred KiB and no copy, and an idle connection holds no buffer.
  std::array<Bytes, kReadFrames> frames;
  std::array<asio::mutable_buffer, kReadFrames> bufs;
  for (;;) {
    auto [wec] = co_await c->sock.async_wait(tcp::socket::wait_read, useTuple);
    if (node_->frozen) co_await node_->whileFrozen();
    if (c->closed || closed_) co_return;
    std::error_code ec;
    std::size_t n = 0;
    if (wec) {
      ec = wec;
    } else {
      std::error_code aec;
      const std::size_t waiting = c->sock.available(aec);
      // Rounds up to whole frames: 40000 waiting bytes with a cap of 16384 need 3. At least one is
      // used even with nothing waiting, because only a read reveals the end of the stream.
      const std::size_t count = std::clamp<std::size_t>((waiting + cap - 1) / cap, 1, kReadFrames);
      for (std::size_t i = 0; i < count; ++i) {
        // Buffers that an earlier read left unfilled are still here and are used again.
        if (frames[i].empty()) frames[i] = takeFrameBuffer();
        frames[i].resize(tunnel::kFrameHeaderSize + cap);
        bufs[i] = asio::buffer(frames[i].data() + tunnel::kFrameHeaderSize, cap);
      }
      n = c->sock.read_some(std::span(bufs.data(), count), ec);
      // Readiness can turn out to be false; going back to the wait is enough.
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    // Splits what was read in buffer order: 40000 bytes become frames of 16384, 16384 and 7232.
    for (std::size_t i = 0; n > 0; ++i) {
      const std::size_t len = std::min(n, cap);
      n -= len;
      // Waits for the client's credit; false means the connection or the session ended meanwhile.
      if (c->sendWindow && !co_await c->sendWindow->take(static_cast<std::int64_t>(len), &c->done, &done_)) co_return;
      // Checked again after each wake-up, since other readers are woken too and may have filled
      // the queue first.
      while (outBytes_ > kControlBacklogLimit && !closed_ && !c->closed) {
        Waker w(control_.get_executor());
        backlogWaiters_.push_back(&w);
        co_await w.wait();
        std::erase(backlogWaiters_, &w);
      }
      if (c->closed || closed_) co_return;
      Bytes frame = std::move(frames[i]);
      // Leaves the slot definitely empty, so the next round fetches a new buffer for it.
      frames[i] = Bytes();
      frame.resize(tunnel::kFrameHeaderSize + len);
      tunnel::encodeHeader(frame.data(), tunnel::msgData, c->id, len);
      enqueueRaw(std::move(frame));
    }
    if (ec) {
      // With half-close the client may go on sending after the public side has finished. Without
      // it, or on a real error, the whole connection ends.
      if (ec == asio::error::eof && halfClose_) {
        c->publicEOF = true;
        send(tunnel::msgHalfClose, c->id, nullptr, 0);
        maybeComplete(c);
      } else {
        closeConn(c, true);
      }
      co_return;
    }
  }
}

asio::awaitable<void> ControlSession::publicWriter(std::shared_ptr<PublicConn> c) {
  auto self = shared_from_this();
  for (;;) {
    if (c->closed) co_return;
    if (node_->frozen) {
      co_await node_->whileFrozen();
      continue;
    }
    if (!c->out.empty()) {
      // A backlog goes out with one gather write; each block still returns its own credit.
      std::vector<Bytes> blocks;
      std::array<asio::const_buffer, kMaxPublicBatch> bufs;
      while (!c->out.empty() && blocks.size() < kMaxPublicBatch) {
        blocks.push_back(std::move(c->out.front()));
        c->out.pop_front();
        bufs[blocks.size() - 1] = asio::buffer(blocks.back());
      }
      auto [ec, n] = co_await asio::async_write(c->sock, std::span(bufs.data(), blocks.size()),
                                                tunnel::TransferAllAtOnce{}, useTuple);
      if (ec) {
        closeConn(c, true);
        co_return;
      }
      // Credit goes back only after the public socket has taken the bytes, so a slow public peer
      // slows the client down instead of filling this queue.
      for (auto& b : blocks) {
        if (!c->receiveWindow || b.empty()) continue;
        auto credit = Window::credit(static_cast<std::uint32_t>(b.size()), 1);
        // Our own window grows before the client hears of it, so data sent on the new credit is
        // not taken for an overrun.
        c->receiveWindow->add(credit);
        send(tunnel::msgWindowUpdate, c->id, credit.data(), credit.size());
      }
      continue;
    }
    // Reached only with an empty queue, so the shutdown cannot cut off data that came before the
    // half-close.
    if (c->clientHalfClosed) {
      std::error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_send, ec);
      c->sendShut = true;
      maybeComplete(c);
      co_return;
    }
    co_await c->wake.wait();
  }
}

asio::awaitable<void> ControlSession::udpLoop() {
  auto self = shared_from_this();
  tunnel::DatagramBatch batch;
  for (;;) {
    auto [wec] = co_await pubUdp_.async_wait(udp::socket::wait_read, useTuple);
    if (node_->frozen) co_await node_->whileFrozen();
    if (closed_) co_return;
    if (wec) continue;
    // Every datagram that is ready, a batch per system call.
    for (;;) {
      std::error_code ec;
      std::size_t n = tunnel::receiveBatch(pubUdp_, batch, ec);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& from = batch.from(i);
        auto it = flowIds_.find(from);
        std::uint32_t id;
        // The first datagram from an address opens a flow; replies find their way back through the
        // id.
        if (it == flowIds_.end()) {
          id = nextFlow_++;
          flowIds_[from] = id;
          flowEps_[id] = from;
        } else {
          id = it->second;
        }
        auto d = batch.data(i);
        send(tunnel::msgUDPData, id, d.data(), d.size());
      }
      // A batch that is not full means the socket is drained, so it is time to wait again.
      if (n < batch.capacity()) break;
    }
  }
}

asio::awaitable<void> ControlSession::pinger() {
  auto self = shared_from_this();
  // The first ping carries 1; after 255 the byte wraps to 0.
  std::uint8_t seq = 0;
  while (!closed_) {
    pingTimer_.expires_after(node_->opts.pingInterval);
    co_await pingTimer_.async_wait(useTuple);
    if (closed_) co_return;
    if (node_->frozen) {
      co_await node_->whileFrozen();
      continue;  // a frozen process keeps no time either
    }
    ++seq;
    send(tunnel::msgPing, 0, &seq, 1);
  }
}

asio::awaitable<void> RelayNode::Impl::acceptLoop() {
  auto* self = this;
  for (;;) {
    if (frozen) co_await whileFrozen();
    auto [ec, sock] = co_await acceptor->async_accept(useTuple);
    // Accepted just as the node froze: held unread, like the kernel's backlog would.
    if (frozen) co_await whileFrozen();
    if (ec) {
      // Only stop() closes the acceptor; other errors are retried.
      if (!acceptor->is_open()) co_return;
      continue;
    }
    auto session = std::make_shared<ControlSession>(self, std::move(sock));
    // Drops the entries of ended sessions, so the list does not grow with each reconnect. The new
    // session is listed before its hello, so dropControl() and stop() reach it even during the
    // handshake.
    std::erase_if(live, [](auto& w) { return w.expired(); });
    live.push_back(session);
    asio::co_spawn(io, [session] { return session->run(); }, asio::detached);
  }
}

RelayNode::RelayNode(RelayOptions options) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(options); }

RelayNode::~RelayNode() { stop(); }

const RelayOptions& RelayNode::options() const { return impl_->opts; }

// Works on a local acceptor and stores it only once it listens. A failed start thus leaves no
// thread, and stop() has nothing to do.
Status RelayNode::start() {
  std::error_code ec;
  auto addr = asio::ip::make_address(impl_->opts.address, ec);
  if (ec) return fail("relay address: " + ec.message());
  tcp::acceptor acc(impl_->io);
  tcp::endpoint ep(addr, static_cast<unsigned short>(impl_->opts.controlPort));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(1024, ec);
  if (ec) return fail(fmt::format("relay listen {}:{}: {}", impl_->opts.address, impl_->opts.controlPort, ec.message()));
  // With port 0 the system chooses; storing the choice lets options() report it.
  if (impl_->opts.controlPort == 0) impl_->opts.controlPort = acc.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acc));
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, [impl = impl_.get()] { return impl->acceptLoop(); }, asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

// Does nothing on a node that is not running, so the destructor may repeat it. Sockets are closed
// on the node's thread, where they are used; coroutines still suspended after io.stop() are
// destroyed with the context.
void RelayNode::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->onNodeThread([impl = impl_.get()] {
    std::error_code ec;
    impl->acceptor->close(ec);
    for (auto& w : impl->live)
      if (auto s = w.lock()) s->close();
  });
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<RelaySessionInfo> RelayNode::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->infos;
}

std::optional<RelaySessionInfo> RelayNode::waitForSession(const std::string& tunnelId, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RelaySessionInfo> found;
  impl_->cv.wait_for(lock, limit, [&] {
    // Searches from the newest record, so after a reconnect the caller gets the current session
    // and not an earlier one of the same tunnel. On timeout the result is empty.
    for (auto it = impl_->infos.rbegin(); it != impl_->infos.rend(); ++it)
      if (it->hello.tunnelId == tunnelId && it->open) {
        found = *it;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<ReceivedFrame> RelayNode::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

bool RelayNode::waitForFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The predicate runs with the mutex held, so it must not call back into methods such as
  // received() or sessions().
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->frames); });
}

std::size_t RelayNode::openControlConnections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (auto& i : impl_->infos) n += i.open ? 1 : 0;
  return n;
}

void RelayNode::dropControl() {
  // The acceptor stays open, so clients can reconnect right away.
  impl_->onNodeThread([impl = impl_.get()] {
    for (auto& w : impl->live)
      if (auto s = w.lock()) s->close();
  });
}

void RelayNode::stallReading(bool stalled) { impl_->stalled = stalled; }

void RelayNode::freeze(bool frozen) {
  // Before start() there is no thread to wait for; the flag is simply set, and the node then
  // starts out frozen.
  if (!impl_->thread.joinable()) {
    impl_->frozen = frozen;
    return;
  }
  impl_->onNodeThread([impl = impl_.get(), frozen] {
    // Changed on the node's thread, so no coroutine can be between testing the flag and
    // registering its timer; otherwise a thaw could miss it.
    impl->frozen = frozen;
    if (!frozen)
      for (auto* t : impl->thawWaiters) t->cancel();
  });
}

bool RelayNode::frozen() const { return impl_->frozen.load(); }

// Sends the same bytes to each live session without checking that they form a frame, so tests can
// send broken input. A session still in its handshake queues them until its writer starts.
void RelayNode::sendRaw(const Bytes& bytes) {
  impl_->onNodeThread([impl = impl_.get(), bytes] {
    for (auto& w : impl->live)
      if (auto s = w.lock()) s->enqueueRaw(bytes);
  });
}

void RelayNode::sendFrame(std::uint8_t type, std::uint32_t connId, const Bytes& payload) {
  sendRaw(tunnel::encodeFrame(type, connId, payload.data(), payload.size()));
}

}  // namespace vdft::sim
