#include "bench_services.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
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
  std::atomic<bool> stopping{false};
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
  // A plain thread with batched system calls: the echo must be faster than any path measured.
  void udpLoop() {
    constexpr int kBatch = 64;
    std::vector<std::array<char, 2048>> bufs(kBatch);
    std::vector<mmsghdr> msgs(kBatch), replies(kBatch);
    std::vector<iovec> iovs(kBatch);
    std::vector<sockaddr_storage> from(kBatch);
    const int fd = udpSock.native_handle();
    while (!stopping) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      datagrams += static_cast<std::uint64_t>(n);
      // Datagrams beginning with 'E' are echoed to their sender (round-trip loss).
      int r = 0;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len == 0 || bufs[i][0] != 'E') continue;
        iovs[i].iov_len = msgs[i].msg_len;
        replies[r] = {};
        replies[r].msg_hdr = msgs[i].msg_hdr;
        ++r;
      }
      for (int done = 0; done < r;) {
        int w = ::sendmmsg(fd, replies.data() + done, static_cast<unsigned>(r - done), 0);
        if (w <= 0) break;
        done += w;
      }
    }
  }
};

Services::Services() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor.listen(4096);
  std::error_code ec;
  impl_->udpSock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->udpSock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  impl_->threads.emplace_back([this] { impl_->udpLoop(); });
}

Services::~Services() {
  impl_->stopping = true;
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

int Services::tcpPort() const { return impl_->acceptor.local_endpoint().port(); }
int Services::udpPort() const { return impl_->udpSock.local_endpoint().port(); }
std::uint64_t Services::udpDatagrams() const { return impl_->datagrams.load(); }

}  // namespace bench
