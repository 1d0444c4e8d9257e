#include "daemon/metrics_server.hpp"

#include <array>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task_failure.hpp"
#include "config/endpoints.hpp"
#include "platform/listen_socket.hpp"
#include "platform/socket_os.hpp"
#include "tunnel/net.hpp"

namespace vdft::daemon {

namespace {
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class Phase { reading, answering, draining };

HttpAnswer plainAnswer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
}  // namespace

struct MetricsServer::Conn {
  explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)), deadline(sock.get_executor()) {}
  asio::ip::tcp::socket sock;
  asio::steady_timer deadline;
  Phase phase = Phase::reading;
  bool evicted = false;    // cut to make room; its coroutine has yet to notice
  bool forgotten = false;  // taken out of the table
  void cut() {
    std::error_code ignored;
    sock.close(ignored);
  }
};

MetricsTiming metricsTiming() {
  MetricsTiming t;
  if (!config::DevMode()) return t;
  const char* v = std::getenv("VDFT_METRICS_EXCHANGE_MS");
  if (v == nullptr) return t;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end != v && *end == '\0' && ms > 0) t.exchange = std::chrono::milliseconds(ms);
  return t;
}

MetricsServer::MetricsServer(HttpHandler handler, MetricsTiming timing, MetricsLimits limits)
    : handler_(std::move(handler)), timing_(timing), limits_(limits), acceptor_(io_) {}

Result<std::unique_ptr<MetricsServer>> MetricsServer::listen(const config::ListenAddress& addr, HttpHandler handler,
                                                             MetricsTiming timing, MetricsLimits limits) {
  std::unique_ptr<MetricsServer> s(new MetricsServer(std::move(handler), timing, limits));
  const std::string where = addr.text();
  auto failed = [&](const std::error_code& ec) {
    return fail(fmt::format("listen tcp {}: {}", where, tunnel::netErrorText(ec)));
  };
  std::error_code ec;
  auto ip = asio::ip::make_address(addr.host, ec);
  if (ec) return failed(ec);
  asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(addr.port));
  s->acceptor_.open(ep.protocol(), ec);
  if (ec) return failed(ec);
  if (auto st = platform::prepareFixedPortListener(static_cast<std::intptr_t>(s->acceptor_.native_handle())); !st) {
    return fail(Error::wrap("listen tcp " + where, st.error()));
  }
  for (int attempt = 1;; ++attempt) {
    s->acceptor_.bind(ep, ec);
    if (ec != asio::error::address_in_use || attempt >= timing.bindAttempts) break;
    if (attempt == 1) {
      logf("metrics endpoint: {} is in use; trying again for up to {} ms", where,
           (timing.bindRetryPause * (timing.bindAttempts - 1)).count());
    }
    std::this_thread::sleep_for(timing.bindRetryPause);
  }
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  auto local = s->acceptor_.local_endpoint(ec);
  if (ec) return failed(ec);
  config::ListenAddress bound{local.address().to_string(), local.port(), local.address().is_v6(), {}};
  s->address_ = bound.text();

  MetricsServer* self = s.get();
  asio::co_spawn(s->io_, self->acceptLoop(), reportEscapes([self](const std::string& what) {
                   logf("metrics endpoint: accept loop ended: {}", what);
                   std::error_code ignored;
                   self->acceptor_.close(ignored);
                 }));
  try {
    s->thread_ = std::thread([self] { runLoggingFailures(self->io_, "metrics endpoint"); });
  } catch (const std::system_error& e) {
    s->acceptor_.close(ec);
    s->io_.run();  // ends the accept loop while everything it touches is still there
    return fail(fmt::format("listen tcp {}: {}", where, e.what()));
  }
  return s;
}

MetricsServer::~MetricsServer() { stop(); }

void MetricsServer::stop() {
  if (!stopped_.exchange(true) && thread_.joinable()) {
    asio::post(io_, [this] {
      std::error_code ignored;
      acceptor_.close(ignored);
      // Every coroutine now sees its I/O fail and ends, and run() returns with no work left;
      // none is left for the context's destructor, which would end them with this object
      // half gone.
      for (auto& c : conns_) c->cut();
    });
  }
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> MetricsServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(useTuple);
    if (stopped_ || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again after a breath instead of spinning.
      asio::steady_timer pause(io_, timing_.acceptRetryPause);
      co_await pause.async_wait(useTuple);
      continue;
    }
    platform::notInherited(static_cast<int>(sock.native_handle()));
    if (!makeRoom()) continue;  // every slot is writing an answer: this one is closed
    auto c = std::make_shared<Conn>(std::move(sock));
    conns_.push_back(c);
    ++open_;
    asio::co_spawn(io_, serve(c), reportEscapes([this, c](const std::string& what) {
                     logf("metrics endpoint: connection failed: {}", what);
                     c->cut();
                     forget(c);
                   }));
  }
}

bool MetricsServer::makeRoom() {
  std::size_t live = 0;
  for (const auto& c : conns_) live += c->evicted ? 0 : 1;
  if (live < limits_.maxConnections) return true;
  // The oldest still sending its head, else the oldest whose answer is already out.
  for (Phase p : {Phase::reading, Phase::draining}) {
    for (auto& c : conns_) {
      if (!c->evicted && c->phase == p) {
        c->evicted = true;
        c->cut();
        return true;
      }
    }
  }
  return false;
}

void MetricsServer::forget(const std::shared_ptr<Conn>& c) {
  if (c->forgotten) return;
  c->forgotten = true;
  conns_.remove(c);
  --open_;
}

asio::awaitable<void> MetricsServer::serve(std::shared_ptr<Conn> c) {
  c->deadline.expires_after(timing_.exchange);
  c->deadline.async_wait([c](std::error_code ec) {
    if (!ec) c->cut();  // whatever the exchange was waiting for, it ends here
  });
  struct Done {
    MetricsServer* server;
    std::shared_ptr<Conn> c;
    ~Done() {
      c->deadline.cancel();
      c->cut();
      server->forget(c);
    }
  } done{this, c};

  std::string buf;
  std::array<char, 1024> chunk{};
  std::optional<std::size_t> end;
  std::optional<HttpAnswer> refused;
  while (!end && !refused) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(chunk), useTuple);
    if (ec) co_return;  // closed, cut or out of time before a whole head: nothing to answer
    buf.append(chunk.data(), n);
    end = headEnd(buf);
    if (end && *end > limits_.maxHead) {
      refused = plainAnswer(431, "request head too large\n");
    } else if (!end && requestLineRefused(buf)) {
      refused = plainAnswer(400, "invalid HTTP request\n");
    } else if (!end && buf.size() > limits_.maxHead) {
      refused = plainAnswer(431, "request head too large\n");
    }
  }

  c->phase = Phase::answering;
  HttpAnswer answer;
  bool headOnly = false;
  if (refused) {
    answer = std::move(*refused);
  } else if (auto req = parseRequestHead(std::string_view(buf).substr(0, *end)); !req) {
    answer = plainAnswer(400, "invalid HTTP request\n");
  } else {
    headOnly = req->method == "HEAD";
    try {
      answer = handler_(*req);
    } catch (...) {
      answer = plainAnswer(500, "internal error\n");
    }
  }
  const std::string out = formatAnswer(answer, headOnly);
  auto [wec, written] = co_await asio::async_write(c->sock, asio::buffer(out), useTuple);
  (void)written;
  if (wec) co_return;

  // Closing a socket with unread bytes resets the connection, and a reset can destroy the
  // answer before the client has read it: read what the client still sends (a body it was
  // not asked for, a second request) until it closes, within the deadline and a byte bound.
  c->phase = Phase::draining;
  std::error_code ignored;
  c->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::size_t drained = buf.size() - std::min(buf.size(), end.value_or(buf.size()));
  while (drained < limits_.maxDrain) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(chunk), useTuple);
    if (ec) break;
    drained += n;
  }
}

}  // namespace vdft::daemon
