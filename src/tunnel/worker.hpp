// The tunnel worker: one control connection to a relay node for one tunnel, protocol and
// port. It relays every TCP connection and UDP flow the node announces to the local service.
//
// Threading: every coroutine of a worker (reader, writer, keep-alive, watchdog, two per TCP
// connection plus its dial, one per UDP flow plus one while its target is being looked up)
// runs on the worker's strand of the tunnel runtime; the
// worker is held by shared_ptr from each of them, so none outlives it. stop(), done() and
// the counters may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "tunnel/drop_counter.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/local_dialer.hpp"
#include "tunnel/relay_liveness.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/send_scheduler.hpp"
#include "tunnel/udp_batch.hpp"
#include "tunnel/window.hpp"

namespace vdft::tunnel {

class FramedConn;

struct Config {
  std::string tunnelID;
  std::int64_t configEpoch = 0;
  std::string protocol;  // "tcp" or "udp"
  int localPort = 0;
  int remotePort = 0;
  std::string controlHost;
  int controlPort = 0;  // 0 means 9000
  std::string controlToken;
  std::string extraPortID;
  std::string clientInstanceID;  // empty means processInstanceID()
  std::shared_ptr<LocalDialer> dialer;
  // Looks the control host up; empty means the system's resolver.
  LookupFn controlLookup;
};

// Fixed delays and sizes of the worker; tests scale them down.
struct WorkerTiming {
  using ms = std::chrono::milliseconds;
  ms connectTimeout{10'000};
  ms helloWriteDeadline{5'000};
  ms frameWriteDeadline{5'000};
  ms firstKeepAlive{5'000};
  ms keepAlivePeriod{15'000};
  ms watchdogPeriod{250};
  ms writerStall{2'500};
  ms slowConsumerAfter{3'000};
  ms congestionRecoveryAfter{4'000};
  ms staleDatagram{100};
  ms reliableQueueStall{15'000};
  ms localDialTimeout{5'000};
  ms localWriteDeadline{5'000};
  ms udpIdle{30'000};
  // Dropped datagrams are reported in the log at most once per period.
  ms dropLogPeriod{5'000};
  // Send buffer of each local TCP socket; 0 leaves it to the kernel's tuning.
  int localSendBuffer = 0;
  std::int64_t slowConsumerBytes = 2'097'152;
  std::int64_t congestionBytes = 8'388'608;
  std::int64_t recoveryBytes = 4'194'304;
  std::size_t sendQueueCapacity = 4096;
  std::size_t priorityQueueCapacity = 64;
  std::size_t udpQueueCapacity = 256;
  std::size_t inboundCapacity = 256;
  // UDP flows open at once per worker: each holds a socket, and a relay announcing flows
  // without end must not use up the process's descriptors.
  std::size_t maxUdpFlows = 1024;
  // Datagrams from the relay held while a flow's local target is being looked up: per flow
  // (the oldest goes first), and in bytes over all flows of the worker (new ones are dropped).
  std::size_t udpAwaitingPerFlow = 64;
  std::int64_t udpAwaitingBytes = 4 * 1024 * 1024;
  // Data from the relay held for connections whose local dial is still under way, in bytes
  // over the whole worker (each frame also counts Worker::kHeldFrameCost for its bookkeeping). At
  // the bound the reader stops taking frames until a dial ends (it succeeds, fails or runs
  // out of its time limit, or the connection is closed); then its data leaves the bound.
  std::int64_t dialHeldBytes = 4 * 1024 * 1024;
  // Dead control connections: the kernel's limit on unacknowledged data (the keep-alive
  // pings keep some outstanding on a black-holed path) and the relay's own pings.
  ms controlUserTimeout{30'000};
  // Unsent bytes the control socket's kernel queue may hold (0: no limit). Beyond it frames
  // wait in the worker, where the scheduler can still put a small one ahead of bulk data.
  // One full data frame; its effect on an emulated residential link is in bench/README.md.
  int controlUnsentLimit = 16 * 1024;
  LivenessTiming liveness;
};

// 26 base32 characters carrying 128 random bits, made once per process.
const std::string& processInstanceID();

// One relayed TCP connection. It is registered as soon as the relay announces it; `conn`
// stays unopened while the local dial is in progress, and inbound data queues meanwhile.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(const asio::any_io_executor& ex, std::uint32_t id, bool windows);
  asio::ip::tcp::socket conn;
  std::uint32_t id;
  std::deque<Bytes> inbound;
  Signal done;
  bool closed = false;  // closeOnce
  std::atomic<std::int64_t> pending{0};
  std::atomic<std::int64_t> slowSince{0};
  std::atomic<std::int64_t> inboundLen{0};
  Signal finish;
  bool finishFired = false;  // finishOnce
  std::atomic<bool> readEOF{false};
  std::atomic<bool> writeEOF{false};
  std::unique_ptr<Window> sendWindow;
  std::unique_ptr<Window> receiveWindow;
  Waker inboundWake;
  // While the local dial is under way. Frames that arrived meanwhile lead `inbound`: `held`
  // of them, outside the queue's frame limit until the inbound writer takes them;
  // `heldBytes` of them charged to the worker's dial bound until the dial ends.
  bool dialing = true;
  std::size_t held = 0;
  std::int64_t heldBytes = 0;
  bool replaced = false;  // superseded by a new connection with the same id: no frame, no line
  // Deadline of the local write in progress.
  asio::steady_timer writeDeadline;
  std::uint64_t writeGen = 0;
  bool writeTimedOut = false;
};

// One remote UDP flow and its local socket. The socket is opened on the first send and
// connected to the local target, so it exchanges datagrams with that target only.
struct UdpSession {
  UdpSession(const asio::any_io_executor& ex, std::uint32_t id, int localPort);
  std::uint32_t id;
  int localPort;
  asio::ip::udp::socket conn;
  asio::ip::udp::endpoint peer;  // the target `conn` is connected to (once open)
  // Datagrams waiting for the target's lookup; `resolving` while a sender drains them.
  std::deque<Bytes> awaiting;
  bool resolving = false;
  Signal done;
  bool closed = false;
  std::chrono::steady_clock::time_point lastLocal;  // last datagram from the local side
  bool idleExpired = false;
  std::unique_ptr<asio::steady_timer> idleTimer;
  std::optional<std::uint32_t> kernelDrops;  // the socket's drop count last reported
};

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  // `rhythms`: what connections to each relay know of its pings; the worker is held to what
  // is known of its endpoint and adds what it learns. None: it learns only for itself.
  static std::shared_ptr<Worker> create(Config cfg, WorkerTiming timing = {},
                                        std::shared_ptr<RelayRhythms> rhythms = nullptr);
  ~Worker();

  // Dials the node, writes the hello and starts the tasks. Blocks; call it from outside the
  // tunnel runtime's threads (coroutines use startAsync).
  Status start();
  asio::awaitable<Status> startAsync();
  void stop();
  Signal& done() { return done_; }
  std::int64_t bytesIn() const { return bytesIn_.load(); }
  std::int64_t bytesOut() const { return bytesOut_.load(); }
  const Config& config() const { return cfg_; }
  std::string logPrefix() const;
  bool halfClose() const { return halfClose_.load(); }
  bool flowControl() const { return flowControl_.load(); }
  // Datagrams dropped so far (both directions, every reason).
  std::uint64_t udpDropped() const { return drops_.total(); }
  const DropCounter& drops() const { return drops_; }

  // Relay liveness, for the runner: `heard` fires with the first frame from the relay;
  // `rhythmKnown` says that the relay's silence can end this connection (something is known
  // of its endpoint's pings); `lossReason` says why the worker ended by itself ("" when it
  // was stopped from outside or still runs).
  Signal& heard() { return heard_; }
  bool rhythmKnown() const { return rhythm_->get().known(); }
  std::string lossReason() const;
  // The control socket's limit on unacknowledged data as the kernel reports it (on executor()).
  Result<std::chrono::milliseconds> controlUserTimeout() const;
  // The control socket's limit on unsent data as the kernel reports it (on executor()).
  Result<int> controlUnsentLimit() const;

  // Internal operations, public for the relay parts and their tests. All run on executor().
  asio::any_io_executor executor() const { return strand_; }
  asio::awaitable<bool> enqueueFrame(std::uint8_t type, std::uint32_t connID, Bytes payload);
  bool hasLocalConn(std::uint32_t id) const;
  std::shared_ptr<ConnState> getLocalConn(std::uint32_t id) const;
  std::map<std::uint32_t, std::shared_ptr<ConnState>> localSnapshot() const;
  void closeLocal(std::uint32_t id, std::string_view reason);
  // closeLocal only while `cs` is still the connection registered under its id.
  void closeLocalIf(const std::shared_ptr<ConnState>& cs, std::string_view reason);
  bool hasUDPSession(std::uint32_t id) const;
  std::size_t udpSessionCount() const;
  // Relayed TCP connections and UDP flows open now, read without the connection-map lock
  // (the metrics endpoint asks from another thread).
  std::int64_t openTcpConnections() const { return openTcp_.load(std::memory_order_relaxed); }
  std::int64_t openUdpFlows() const { return openUdp_.load(std::memory_order_relaxed); }
  std::int64_t pendingBytesTotal() const { return pendingBytesTotal_.load(); }
  std::int64_t pendingFramesTotal() const { return pendingFramesTotal_.load(); }
  std::size_t queuedReliable() const { return sched_.reliable(); }
  std::size_t queuedPriority() const { return sched_.pings(); }
  std::size_t queuedUDP() const { return sched_.datagrams(); }
  // Bytes held for connections still dialling (with each frame's bookkeeping cost), and
  // whether the reader is waiting on its own back-pressure (that bound, or room in the
  // reliable queue for a frame of its own).
  std::int64_t dialHeldBytes() const { return dialHeld_.load(); }
  bool readerPaused() const { return readerPaused_.load(); }
  static constexpr std::int64_t kHeldFrameCost = 64;

 private:
  Worker(Config cfg, WorkerTiming timing, std::shared_ptr<RelayRhythms> rhythms);
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  // After a write that took `wrote` bytes of the batch: finishes the frames written whole,
  // gives those not begun back to the scheduler and, when one was cut short, moves it to
  // cutItem_ with the buffers of its rest in `rest` (true).
  bool settleBatch(std::vector<SendItem>& batch, std::size_t wrote, Bytes& header,
                   std::vector<asio::const_buffer>& rest);
  asio::awaitable<Status> sendRestOrWait(bool cut, const std::vector<asio::const_buffer>& rest);
  SendItem cutItem_;  // a frame the socket took only part of (writer)
  asio::awaitable<void> keepAlive();
  asio::awaitable<void> watchdog();
  void stopOnStrand();
  void finishSendItem(SendItem& item);
  void account(SendItem& item);
  bool nextSendItem(SendItem& out);
  void wakeRoomWaiters();
  std::shared_ptr<LocalDialer> dialerForUse() const;
  void enqueueClose(std::uint32_t id);
  // Relay liveness (worker_liveness.cpp): a frame from the relay arrived; the watchdog's
  // silence rule (true when it ended the worker); the reader's own waits, which are no
  // silence of the relay's (holdReader before, resumeReader after).
  void noteRelayFrame(bool ping);
  bool relaySilenceEnded();
  void holdReader();
  void resumeReader();
  // A frame of the reader's own (a close it answers with) that may wait for room.
  asio::awaitable<void> readerEnqueue(std::uint8_t type, std::uint32_t connID);
  // Logs "[prefix] <line>", keeps `reason` as the loss reason, and stops.
  void endWith(const std::string& line, const std::string& reason);
  // The completion of every coroutine the worker spawns: one that ends by an exception ends
  // the worker as a lost control connection does ("internal error: <message>"), instead of
  // leaving the rest of it running without that task.
  std::function<void(std::exception_ptr)> endOnEscape();

  // TCP relay (worker_tcp.cpp). handleNewConn registers the connection and returns; the dial
  // runs in dialLocal, so the reader never waits for it (only, through waitForDialRoom, for
  // the data held meanwhile to fit its bound).
  asio::awaitable<void> handleNewConn(std::uint32_t id);
  asio::awaitable<void> dialLocal(std::shared_ptr<ConnState> cs);
  // True when the caller must send msgClose for the id.
  bool handleData(std::uint32_t id, Bytes payload);
  asio::awaitable<void> localReader(std::shared_ptr<ConnState> cs);
  asio::awaitable<void> inboundWriter(std::shared_ptr<ConnState> cs);
  // Writes the buffers (one or more received blocks) with one gather write under the local
  // write deadline, then returns each block's credit to the relay.
  asio::awaitable<Status> writeLocalWindowed(ConnState& cs, std::vector<Bytes>& blocks);
  void closeConnState(ConnState& cs);
  // Gives the connection's held bytes back to the dial bound (its dial ended).
  void releaseHeld(ConnState& cs);
  // Back-pressure on the relay while dials hold as much as the bound allows.
  asio::awaitable<void> waitForDialRoom();
  static constexpr std::size_t kMaxLocalBatch = 64;
  void takeInbound(ConnState& cs, std::vector<Bytes>& out);

  // UDP flows (worker_udp.cpp). handleUDPData never waits: a datagram whose target needs a
  // lookup is held by its flow and sent by resolveAndSend.
  asio::awaitable<void> handleUDPData(std::uint32_t id, Bytes datagram);
  // Null when the flow limit refuses a new flow.
  std::shared_ptr<UdpSession> getOrCreateUDPSession(std::uint32_t id);
  asio::awaitable<void> resolveAndSend(std::shared_ptr<UdpSession> s);
  // Stages one datagram for `target` (or reports why not); false when the flow was removed.
  // Staged datagrams go out with flushLocalUDP, a run of them in one system call.
  bool deliverUDP(const std::shared_ptr<UdpSession>& s, const Result<asio::ip::udp::endpoint>& target,
                  Bytes datagram);
  // Sends what deliverUDP staged. Called before anything can run in between (the reader
  // before it waits or yields, resolveAndSend after each datagram, a flow before it closes),
  // so a flow's datagrams keep their order and none waits for later traffic.
  void flushLocalUDP();
  Status openUDPSocket(const std::shared_ptr<UdpSession>& s, const asio::ip::udp::endpoint& target);
  void dropAwaiting(UdpSession& s);
  asio::awaitable<void> listen(std::shared_ptr<UdpSession> s);
  void armIdle(std::shared_ptr<UdpSession> s);
  void removeUDPSession(std::uint32_t id);
  void removeUDPSessionIf(const std::shared_ptr<UdpSession>& s);
  void closeUDPSession(UdpSession& s);
  // Queues a datagram for the relay without waiting (the oldest queued one makes room).
  bool queueDatagram(SendItem item);
  // Datagram buffers are reused: a steady flow allocates nothing per datagram.
  Bytes takeDatagramBuffer();
  void recycleDatagramBuffer(Bytes b);
  void noteKernelDrops(UdpSession& s, const DatagramBatch& batch);
  void logDrops(bool final = false);

  Config cfg_;
  WorkerTiming timing_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<FramedConn> framed_;
  mutable std::shared_mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<ConnState>> localConns_;
  std::map<std::uint32_t, std::shared_ptr<UdpSession>> udpSessions_;
  // The two maps' sizes, stored under mu_ after every change (noteOpenLocked).
  std::atomic<std::int64_t> openTcp_{0};
  std::atomic<std::int64_t> openUdp_{0};
  void noteOpenLocked() {
    openTcp_.store(static_cast<std::int64_t>(localConns_.size()), std::memory_order_relaxed);
    openUdp_.store(static_cast<std::int64_t>(udpSessions_.size()), std::memory_order_relaxed);
  }
  Signal done_;
  std::atomic<bool> stopOnce_{false};
  std::mutex setupMu_;  // innermost: stop() against the hello's first write
  asio::ip::tcp::socket* setupSock_ = nullptr;  // the socket being set up (strand)
  // The three queues (pings, datagrams, reliable frames) and the order the writer takes
  // them in; the capacities are the worker's.
  SendScheduler sched_;
  std::atomic<std::int64_t> pendingBytesTotal_{0};
  std::atomic<std::int64_t> pendingFramesTotal_{0};
  std::atomic<std::int64_t> currentWriteStart_{0};
  std::atomic<std::int64_t> currentWriteConnID_{0};
  std::atomic<std::int64_t> congestedSince_{0};
  std::atomic<bool> congestionActive_{false};
  std::atomic<bool> halfClose_{false};
  std::atomic<bool> flowControl_{false};
  std::atomic<std::int64_t> bytesIn_{0};
  std::atomic<std::int64_t> bytesOut_{0};
  Waker writerWake_;
  Waker keepAliveWake_;
  Waker watchdogWake_;
  std::vector<Waker*> roomWaiters_;
  std::vector<std::uint8_t> readScratch_;  // local reads land here before they are copied
  std::int64_t udpAwaitingBytes_ = 0;       // bytes held by all flows' `awaiting`
  std::atomic<std::int64_t> dialHeld_{0};   // held for dialling connections (strand writes)
  std::atomic<bool> readerPaused_{false};
  Waker dialRoom_;
  bool udpLimitLogged_ = false;             // the flow limit's line since the last new flow

  std::shared_ptr<EndpointRhythm> rhythm_;  // what is known of the endpoint's pings
  std::uint64_t bytesSeen_ = 0;  // control bytes the watchdog has accounted (strand)
  mutable std::mutex livenessMu_;  // innermost; guards the two fields below
  RelayLiveness liveness_;
  std::string lossReason_;
  Signal heard_;
  DropCounter drops_;
  std::unique_ptr<DatagramBatch> udpBatch_;  // local reads of every flow land here
  std::shared_ptr<UdpSession> stagedFlow_;    // the flow of the datagrams in `staged_`
  std::vector<Bytes> staged_;                 // datagrams for the local side, not yet sent
  std::vector<Bytes> datagramPool_;
};

}  // namespace vdft::tunnel
