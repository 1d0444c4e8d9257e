// The NetherNet adapter: sits between a tunnel's TCP and UDP workers and a local Bedrock
// Dedicated Server (the BDS). It proxies the HTTP signaling on a loopback TCP listener,
// rewriting the SDP bodies, and relays the ICE-authenticated UDP traffic of each published
// negotiation through a loopback UDP socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"
#include "nethernet/http.hpp"
#include "nethernet/sdp.hpp"
#include "nethernet/stream.hpp"

namespace vdft::nethernet {

using namespace std::chrono_literals;

// Every fixed delay of the adapter; tests scale these down.
struct Timing {
  Clock::duration exchange = 30s;          // a whole signaling exchange, reads and writes
  Clock::duration busyWrite = 1s;          // writing the busy answer
  Clock::duration drain = 100ms;           // reading what a failed request still sends
  Clock::duration bdsConnect = 5s;         // connecting to the BDS
  Clock::duration bdsResponseHeader = 20s; // the BDS's response head after the request
  Clock::duration bdsRequest = 25s;        // a whole BDS request, body included
  Clock::duration signalTimeout = 25s;     // one signaling request's work (BDS and Advertise)
  Clock::duration sweepEvery = 15s;        // the sweep of idle negotiations and counters
  Clock::duration idleExpiry = 120s;       // a negotiation without activity expires
};

// Cancellation and deadline of a call (the caller's lifetime).
struct Context {
  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();

  bool done() const { return stop.stop_requested() || Clock::now() >= deadline; }
  // "context canceled" or "context deadline exceeded"; success while neither happened.
  Status err() const;
};

using AdvertiseFunc = std::function<Result<UdpAddr>(const Context&)>;
using LogFunc = std::function<void(const std::string&)>;

// Seams for tests; production leaves them empty.
struct Hooks {
  // Runs on a signaling exchange's own thread after it has counted itself out and before it
  // wakes close(), with the count's lock released: close() may return and the adapter be
  // destroyed meanwhile (tests hold the thread there to prove that nothing it still touches
  // is freed). It must not call the adapter.
  std::function<void()> exchangeCountedOut;
};

struct Options {
  std::optional<UdpAddr> backend;  // the BDS; its port serves both TCP (signaling) and UDP
  AdvertiseFunc advertise;         // the tunnel's public UDP ingress on the relay
  AllowFunc allowBackend;          // BDS host candidates that may be used; absent: Backend's IP only
  LogFunc log;                     // absent: lines are discarded
  Timing timing;
  Hooks hooks;
};

inline constexpr int kSignalingSlots = 32;
inline constexpr std::size_t kMaxNegotiations = 2048;
inline constexpr std::size_t kMaxRoutes = 1024;
inline constexpr int kRelayBufferBytes = 4 * 1024 * 1024;
inline constexpr int kNegotiationBufferBytes = 1024 * 1024;

class Adapter {
 public:
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  void setLog(LogFunc log);
  // False once the adapter is closed; otherwise one more holder.
  bool retain();
  // One holder less; the last one closes the adapter.
  void release();
  // Shuts down once: sockets, exchanges and negotiations; waits for every task.
  void close();

  UdpAddr backend() const { return *opts_.backend; }
  asio::ip::tcp::endpoint tcpAddr() const { return tcpAddr_; }
  UdpAddr udpAddr() const { return udpAddr_; }

  // State for the session glue and diagnostics.
  std::int64_t refs() const;
  bool closed() const;
  std::size_t negotiationCount() const;
  std::size_t routeCount() const;

 private:
  friend Result<std::shared_ptr<Adapter>> newAdapter(const Context& ctx, Options opts);
  struct Negotiation;
  struct Exchanges;
  struct SignalResult {
    int status = 200;
    std::optional<Headers> headers;
    std::string body;
    std::shared_ptr<Negotiation> negotiation;
  };
  using UdpSocketPtr = std::unique_ptr<asio::ip::udp::socket>;

  explicit Adapter(Options opts);
  Status start(const Context& ctx);
  void emit(const std::string& line);
  // Counts an exchange out and wakes close(). Static: from the moment the count is down the
  // adapter may be gone, so only the count, which the caller holds, is touched.
  static void countOut(Exchanges& ex);
  // The completion of every coroutine the adapter spawns: one that ends by an exception is
  // logged ("Internal error in the <task>: <message>; closing") and the adapter is closed,
  // as when its context ends, rather than going on without that task.
  std::function<void(std::exception_ptr)> closeOnEscape(std::string task);

  // Signaling (adapter_signal.cpp).
  asio::awaitable<void> acceptLoop();
  void answerBusy(int fd);
  void handleHTTP(std::shared_ptr<FdStream> conn);
  Result<SignalResult> signal(BufReader& in, const Request& req);
  void availability(bool up);

  // Negotiations and the UDP relay (adapter_relay.cpp).
  Result<UdpSocketPtr> reserve();
  void unreserve();
  Result<UdpAddr> bridgeAddr(const asio::ip::udp::socket& sock);
  Result<std::shared_ptr<Negotiation>> publish(UdpSocketPtr sock, const Sdp& offer, const Sdp& answer,
                                               const UdpAddr& candidate);
  void removeNegotiation(const std::shared_ptr<Negotiation>& n);
  asio::awaitable<void> udpLoop();
  void forward(const UdpAddr& source, std::span<const std::uint8_t> datagram);
  asio::awaitable<void> backendLoop(std::shared_ptr<Negotiation> n);
  asio::awaitable<void> sweepLoop();
  void sweep(Clock::time_point now);
  void rejectLocked(const std::string& reason);
  void closeOnIo(std::shared_ptr<Negotiation> n);

  Options opts_;
  std::stop_source stop_;  // the adapter's lifetime; requested by close
  int cancelFd_ = -1;      // becomes readable when stop_ is requested (wakes blocked exchanges)
#ifdef _WIN32
  int cancelWriteFd_ = -1;  // the other end of cancelFd_'s socket pair
#endif
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::ip::tcp::acceptor tcp_;
  asio::ip::udp::socket udp_;
  asio::steady_timer sweepTimer_;
  asio::ip::tcp::endpoint tcpAddr_;
  UdpAddr udpAddr_;
  std::thread ioThread_;
  std::thread watcher_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool failed_ = false;  // a task ended by an exception; the watcher closes the adapter
  std::int64_t refs_ = 1;
  LogFunc log_;
  std::set<std::shared_ptr<FdStream>> connections_;
  std::map<std::string, std::shared_ptr<Negotiation>> sessions_;
  std::map<UdpAddr, std::shared_ptr<Negotiation>> routes_;
  std::int64_t pending_ = 0;
  std::uint64_t serial_ = 0;
  bool backendDown_ = false;
  std::map<std::string, std::uint64_t> rejected_;
  int slotsInUse_ = 0;  // the 32-slot semaphore of signaling exchanges
  std::condition_variable_any cv_;
  // Signaling exchanges still running (the io thread is joined apart); shared with every
  // exchange thread, which holds it to its end.
  std::shared_ptr<Exchanges> exchanges_;
  std::once_flag closeOnce_;
};

// Makes and starts an adapter; it closes itself when `ctx` is cancelled.
Result<std::shared_ptr<Adapter>> newAdapter(const Context& ctx, Options opts);

// True for the Minecraft Bedrock NetherNet game preset (by either id or by slug).
bool matches(std::string_view presetId, std::string_view recordId, std::string_view slug);

// The relay's public UDP ingress: the first usable IPv4 address of `host` (else the first
// usable address of any kind) with `port`.
Result<UdpAddr> resolvePublic(const Context& ctx, std::string_view host, int port);
// The address filter of resolvePublic, on already looked-up addresses.
Result<UdpAddr> pickPublic(const std::vector<asio::ip::address>& addrs, int port);

}  // namespace vdft::nethernet
