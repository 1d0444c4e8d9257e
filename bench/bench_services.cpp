#include "bench_services.hpp"

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "tunnel/use_tuple.hpp"

namespace bench {

using asio::ip::tcp;
using asio::ip::udp;
using vdft::tunnel::useTuple;

struct Services::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket udpSock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<std::uint64_t> datagrams{0};
  std::vector<std::thread> threads;

  static asio::awaitable<void> serve(tcp::socket s) {
    std::vector<char> buf(65536);
    char mode = 0;
    auto [ec0, n0] = co_await s.async_read_some(asio::buffer(&mode, 1), useTuple);
    if (ec0) co_return;
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
      if (n > 0 && mode == 'E') {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), useTuple);
        if (wec) co_return;
      }
      if (ec) break;
    }
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(useTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> udpLoop() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udpSock.async_receive_from(asio::buffer(buf), from, useTuple);
      if (ec) co_return;
      datagrams++;
    }
  }
};

Services::Services() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor.listen(4096);
  std::error_code ec;
  impl_->udpSock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  asio::co_spawn(impl_->io, impl_->udpLoop(), asio::detached);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

Services::~Services() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

int Services::tcpPort() const { return impl_->acceptor.local_endpoint().port(); }
int Services::udpPort() const { return impl_->udpSock.local_endpoint().port(); }
std::uint64_t Services::udpDatagrams() const { return impl_->datagrams.load(); }

}  // namespace bench
