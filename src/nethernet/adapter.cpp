// Adapter lifecycle, reference counting, log output and the signaling connections.
#include "nethernet/adapter.hpp"

#include "platform/socket_os.hpp"

#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/error_text.hpp"
#include "base/task_failure.hpp"
#include "nethernet/negotiation.hpp"

namespace vdft::nethernet {

namespace {
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool usable(const UdpAddr& a) { return !a.address().is_unspecified() && a.port() >= 1; }
}  // namespace

// The count close() waits on. Every exchange thread holds it to its end: what the thread
// touches after counting itself out outlives the adapter.
struct Adapter::Exchanges {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::function<void()> countedOut;  // Hooks::exchangeCountedOut
};

Adapter::Adapter(Options opts)
    : opts_(std::move(opts)), tcp_(io_), udp_(io_), sweepTimer_(io_), exchanges_(std::make_shared<Exchanges>()) {
  exchanges_->countedOut = std::move(opts_.hooks.exchangeCountedOut);
}

Adapter::~Adapter() {
  close();
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
#ifdef _WIN32
  if (cancelFd_ >= 0) platform::closeSocket(cancelFd_);
  if (cancelWriteFd_ >= 0) platform::closeSocket(cancelWriteFd_);
#else
  if (cancelFd_ >= 0) ::close(cancelFd_);
#endif
}

Result<std::shared_ptr<Adapter>> newAdapter(const Context& ctx, Options opts, std::stop_token setup) {
  if (!opts.backend || opts.backend->address().is_unspecified() || opts.backend->port() < 1 || !opts.advertise) {
    return fail("invalid NetherNet backend or public endpoint resolver");
  }
  {
    // The check ends with the caller's context or with `setup`, whichever comes first.
    std::stop_source either;
    std::stop_callback parent(ctx.stop, [&either] { either.request_stop(); });
    std::stop_callback start(setup, [&either] { either.request_stop(); });
    Context check{either.get_token(), ctx.deadline};
    auto pub = opts.advertise(check);
    if (!pub) return fail(Error::wrap("NetherNet public ingress", pub.error()));
    if (!usable(*pub)) return fail("invalid NetherNet public ingress");
    if (auto st = check.err(); !st) return std::unexpected(st.error());
  }

  if (!opts.allowBackend) {
    auto backendIp = normalizeIp(opts.backend->address());
    opts.allowBackend = [backendIp](const asio::ip::address& ip) { return normalizeIp(ip) == backendIp; };
  }
  std::shared_ptr<Adapter> a(new Adapter(std::move(opts)));
  if (auto st = a->start(ctx); !st) return std::unexpected(st.error());
  a->emit("Experimental adapter started");
  return a;
}

Status Adapter::start(const Context& ctx) {
  log_ = opts_.log;
#ifdef _WIN32
  if (!platform::wakePair(cancelFd_, cancelWriteFd_)) return fail(systemError("wake-up socket pair", platform::socketError()));
#else
  cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd_ < 0) return fail(systemError("eventfd", errno));
#endif
  asio::error_code ec;
  auto loopback = asio::ip::make_address_v4("127.0.0.1");
  tcp_.open(asio::ip::tcp::v4(), ec);
  if (!ec) tcp_.bind({loopback, 0}, ec);
  if (!ec) tcp_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp 127.0.0.1:0: {}", errorCodeText(ec)));
  tcpAddr_ = tcp_.local_endpoint(ec);
  udp_.open(asio::ip::udp::v4(), ec);
  if (!ec) udp_.bind({loopback, 0}, ec);
  if (ec) {
    tcp_.close(ec);
    return fail(errorf("listen udp 127.0.0.1:0: {}", errorCodeText(ec)));
  }
  udpAddr_ = udp_.local_endpoint(ec);
  disableUDPReset(udp_);
  udp_.set_option(asio::socket_base::receive_buffer_size(kRelayBufferBytes), ec);
  udp_.set_option(asio::socket_base::send_buffer_size(kRelayBufferBytes), ec);

  work_.emplace(io_.get_executor());
  asio::co_spawn(io_, acceptLoop(), closeOnEscape("accept loop"));
  asio::co_spawn(io_, udpLoop(), closeOnEscape("UDP relay"));
  asio::co_spawn(io_, sweepLoop(), closeOnEscape("sweep"));
  ioThread_ = std::thread([this] { runLoggingFailures(io_, "NetherNet I/O"); });
  // The shutdown watcher: the caller's context ending, or a task that failed, closes the
  // adapter (from here: close joins the I/O thread, where the failure was seen).
  watcher_ = std::thread([this, parent = ctx.stop] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, parent, [this] { return closed_ || failed_; });
    bool closeNow = !closed_;
    lock.unlock();
    if (closeNow) close();
  });
  return {};
}

std::function<void(std::exception_ptr)> Adapter::closeOnEscape(std::string task) {
  return reportEscapes([this, task = std::move(task)](const std::string& what) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || failed_) return;  // closing already: no news
      failed_ = true;
    }
    // Said before the watcher closes the adapter, and closed even when saying it fails.
    try {
      emit(fmt::format("Internal error in the {}: {}; closing", task, what));
    } catch (...) {
    }
    cv_.notify_all();
  });
}

Status Context::err() const {
  if (stop.stop_requested()) return fail(Error("context canceled", "canceled"));
  if (Clock::now() >= deadline) return fail(Error("context deadline exceeded", "deadline"));
  return {};
}

void Adapter::setLog(LogFunc log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

void Adapter::emit(const std::string& line) {
  LogFunc log;
  {
    std::lock_guard lock(mu_);
    log = log_;
  }
  if (log) log("[NetherNet] " + line);
}

bool Adapter::retain() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++refs_;
  return true;
}

void Adapter::release() {
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || refs_ <= 0) return;
    if (--refs_ == 0) {
      closed_ = true;
      closeNow = true;
    }
  }
  if (closeNow) close();
}

std::int64_t Adapter::refs() const {
  std::lock_guard lock(mu_);
  return refs_;
}

bool Adapter::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Adapter::negotiationCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t Adapter::routeCount() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

void Adapter::close() {
  std::call_once(closeOnce_, [this] {
    const bool started = work_.has_value();  // an adapter whose start failed logs nothing
    std::vector<std::shared_ptr<FdStream>> conns;
    std::map<std::string, std::shared_ptr<Negotiation>> sessions;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      stop_.request_stop();
      if (cancelFd_ >= 0) {
#ifdef _WIN32
        [[maybe_unused]] auto n = ::send(static_cast<SOCKET>(cancelWriteFd_), "x", 1, 0);
#else
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(cancelFd_, &one, sizeof(one));
#endif
      }
      conns.assign(connections_.begin(), connections_.end());
      sessions.swap(sessions_);
      routes_.clear();
    }
    cv_.notify_all();
    // Wake every exchange blocked on its connection; each closes its own socket when it ends.
    for (auto& c : conns) c->shutdownBoth();
    conns.clear();
    // Asio objects belong to the io thread: close them there.
    if (work_) {
      asio::post(io_, [this, sessions = std::move(sessions)] {
        asio::error_code ec;
        tcp_.close(ec);
        udp_.close(ec);
        sweepTimer_.cancel();
        for (auto& [ufrag, n] : sessions) n->conn->close(ec);
      });
      work_.reset();
    }
    if (ioThread_.joinable()) {
      if (ioThread_.get_id() == std::this_thread::get_id()) {
        ioThread_.detach();
      } else {
        ioThread_.join();
      }
    }
    {
      std::unique_lock lock(exchanges_->mu);
      exchanges_->cv.wait(lock, [this] { return exchanges_->running == 0; });
    }
    if (started) emit("Experimental adapter stopped; sessions released");
  });
}

void Adapter::countOut(Exchanges& ex) {
  std::unique_lock lock(ex.mu);
  --ex.running;
  if (ex.countedOut) {
    // The window a test holds open: close() sees the count at zero and may return before the
    // notification below.
    lock.unlock();
    ex.countedOut();
    lock.lock();
  }
  // Under the lock, so close() cannot return before it.
  ex.cv.notify_all();
}

asio::awaitable<void> Adapter::acceptLoop() {
  while (true) {
    auto [ec, sock] = co_await tcp_.async_accept(useTuple);
    if (ec) {
      if (stop_.stop_requested() || !tcp_.is_open()) co_return;
      // Out of descriptors and the like: try again after a breath instead of spinning.
      asio::steady_timer pause(io_, std::chrono::milliseconds(5));
      co_await pause.async_wait(useTuple);
      continue;
    }
    asio::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    int fd = static_cast<int>(sock.release(ignored));
    if (fd < 0) continue;
#ifdef _WIN32
    platform::setNonBlocking(fd, true);  // the stream's reads and writes are polled first
#endif
    auto conn = std::make_shared<FdStream>(fd, cancelFd_);
    conn->setDeadline(Clock::now() + opts_.timing.exchange);
    std::unique_lock lock(mu_);
    if (closed_) co_return;  // conn closes its socket
    if (slotsInUse_ < kSignalingSlots) {
      ++slotsInUse_;
      connections_.insert(conn);
      {
        std::lock_guard count(exchanges_->mu);
        ++exchanges_->running;
      }
      lock.unlock();
      const FdStream* raw = conn.get();
      try {
        // The thread owns the connection (the socket closes when the exchange ends, see
        // handleHTTP) and the count (it outlives the adapter, see countOut).
        std::thread([this, ex = exchanges_, conn = std::move(conn)]() mutable {
          handleHTTP(std::move(conn));
          countOut(*ex);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: give the slot back and drop the connection.
        {
          std::lock_guard relock(mu_);
          --slotsInUse_;
          std::erase_if(connections_, [raw](const auto& c) { return c.get() == raw; });
        }
        countOut(*exchanges_);
      }
    } else {
      lock.unlock();
      conn->setWriteDeadline(Clock::now() + opts_.timing.busyWrite);
      (void)conn->writeAll(formatResponse(503, std::nullopt, "NetherNet signaling busy\n"));
    }
  }
}

void Adapter::handleHTTP(std::shared_ptr<FdStream> conn) {
  // This runs on a detached thread: an exception leaving it would end the whole daemon.
  // One thrown while the request is handled (out of memory, say) is answered as any other
  // failure; one thrown while answering just ends this connection.
  try {
    BufReader in(*conn, kMaxHeaderBlock);
    Result<SignalResult> res = fail("unreached");
    auto req = readRequest(in);
    if (!req && req.error().is(kTlsProbe)) {
      emit("TLS/HTTPS probe closed; HTTP signaling remains available");
    } else if (!req && req.error().is(kEndOfStream)) {
      // The peer connected and left.
    } else {
      if (!req) {
        res = std::unexpected(req.error());
      } else {
        try {
          res = signal(in, *req);
        } catch (...) {
          res = fail("signaling exchange aborted");  // answered as "NetherNet signaling failed"
        }
      }
      if (res) {
        auto st = conn->writeAll(formatResponse(res->status, res->headers, res->body));
        if (!st && res->negotiation) removeNegotiation(res->negotiation);
      } else if (!stop_.stop_requested()) {
        int code = httpFailureCode(res.error()).value_or(502);
        std::string message = httpFailureCode(res.error()) ? res.error().message() : "NetherNet signaling failed";
        if (code != 503) emit(fmt::format("Signaling failed: {} (HTTP {})", message, code));
        (void)conn->writeAll(formatResponse(code, std::nullopt, message + "\n"));
        // Half-close and read what the peer still sends, so a reset does not eat the answer.
        conn->shutdownWrite();
        conn->setReadDeadline(Clock::now() + opts_.timing.drain);
        char sink[4096];
        std::size_t drained = 0;
        while (drained < 32768) {
          auto n = conn->read(sink, std::min(sizeof(sink), 32768 - drained));
          if (!n) break;
          drained += *n;
        }
      }
    }
  } catch (...) {
    // Nothing more can be said to this peer; the slot is given back below.
  }
  {
    std::lock_guard lock(mu_);
    --slotsInUse_;
    connections_.erase(conn);
  }
  conn.reset();  // the last owner: the socket closes here
}

}  // namespace vdft::nethernet
