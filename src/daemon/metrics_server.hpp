// The listener behind the metrics endpoint: HTTP/1.x on a user-chosen address, one request
// per connection, on an io_context and thread of its own so that nothing it does runs on
// the tunnels' threads.
//
// Any process that can reach the address can connect, so every connection is bounded: its
// request head must arrive within a few KiB and, with the answer written, the whole exchange
// within one deadline; a body is refused; the connections held at once are capped, and when
// the cap is reached the oldest one still sending its head (then the oldest whose answer is
// already out) makes room, so idle connections cannot shut others out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "config/listen_address.hpp"
#include "daemon/metrics_http.hpp"

namespace vdft::daemon {

struct MetricsTiming {
  // From accept to the answer written and the connection closed.
  std::chrono::milliseconds exchange{5'000};
  // Pause before accepting again after running out of descriptors.
  std::chrono::milliseconds acceptRetryPause{50};
  // Binds tried while the address is in use, and the pause between them: a successor
  // started where the file system has no locks may find its predecessor still holding it.
  int bindAttempts = 5;
  std::chrono::milliseconds bindRetryPause{250};
};

// The production values; in DevMode VDFT_METRICS_EXCHANGE_MS (a positive number of
// milliseconds) replaces the exchange deadline, so that tests need not sit through it.
MetricsTiming metricsTiming();

struct MetricsLimits {
  std::size_t maxHead = 4096;        // request line and headers
  std::size_t maxConnections = 64;   // held at once
  std::size_t maxDrain = 64 * 1024;  // bytes read and dropped after the answer (see serve)
};

// Answers one request head; called on the server's thread. An exception is answered 500.
using HttpHandler = std::function<HttpAnswer(const HttpRequestHead& req)>;

class MetricsServer {
 public:
  // Binds and listens at once (so a failure is known to the caller), then serves on a
  // thread of its own. Errors read "listen tcp <address>: <cause>".
  static Result<std::unique_ptr<MetricsServer>> listen(const config::ListenAddress& addr, HttpHandler handler,
                                                       MetricsTiming timing = {}, MetricsLimits limits = {});
  // Closes the listener and every connection and joins the thread.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  void stop();
  // Where it listens: "127.0.0.1:9464", "[::1]:9464".
  const std::string& address() const { return address_; }
  // Connections held now.
  std::size_t connections() const { return open_.load(); }

 private:
  struct Conn;
  MetricsServer(HttpHandler handler, MetricsTiming timing, MetricsLimits limits);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  // Room for one more connection, cutting an old one if need be; false when none can go.
  bool makeRoom();
  void forget(const std::shared_ptr<Conn>& c);

  HttpHandler handler_;
  MetricsTiming timing_;
  MetricsLimits limits_;
  std::string address_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> stopped_{false};
  // Declared before what uses it, so that it is destroyed last.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::list<std::shared_ptr<Conn>> conns_;  // in accept order; only on the server's thread
  std::thread thread_;
};

}  // namespace vdft::daemon
