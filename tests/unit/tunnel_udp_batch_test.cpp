// Batched datagram reads and the dropped-datagram counter.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tunnel/drop_counter.hpp"
#include "tunnel/udp_batch.hpp"

namespace vdft::tunnel {
namespace {

using asio::ip::udp;

struct Pair {
  asio::io_context io;
  udp::socket rx{io}, tx{io};
  Pair() {
    auto lo = asio::ip::make_address("127.0.0.1");
    rx.open(udp::v4());
    rx.bind(udp::endpoint(lo, 0));
    rx.non_blocking(true);
    tx.open(udp::v4());
    tx.bind(udp::endpoint(lo, 0));
    tx.connect(rx.local_endpoint());
  }
  // Bounded wait for the next datagram (or a pending error) on rx.
  bool readable(int ms = 5000) {
    pollfd p{rx.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
};

std::string datagram(int i) {
  // Sizes from empty to one near the IPv4 maximum, each with its index at the front.
  static const std::size_t sizes[] = {0, 1, 100, 1472, 9000, 65'000};
  std::size_t size = sizes[i % std::size(sizes)];
  std::string d = size == 0 ? "" : std::to_string(i);
  d.resize(std::max(size, d.size()), static_cast<char>('a' + i % 26));
  if (size == 0) d.clear();
  return d;
}

using ReadFn = std::size_t (*)(udp::socket&, DatagramBatch&, std::error_code&);

TEST(TunnelUdpBatch, EveryReadyDatagramInOrderWithItsSender) {
  struct Case {
    const char* name;
    ReadFn read;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"batched, capacity 8", &receiveBatch, 8},
      {"batched, capacity 1", &receiveBatch, 1},
      {"one receive per datagram, capacity 8", &receiveBatchPortable, 8},
  };
  constexpr int kCount = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    int big = 4 << 20;
    ::setsockopt(p.rx.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    for (int i = 0; i < kCount; ++i) p.tx.send(asio::buffer(datagram(i)));

    DatagramBatch batch(c.capacity);
    std::vector<std::string> got;
    std::error_code ec;
    while (static_cast<int>(got.size()) < kCount && p.readable()) {
      std::size_t n = c.read(p.rx, batch, ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, c.capacity);
      ASSERT_EQ(batch.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(batch.from(i), p.tx.local_endpoint());
        auto d = batch.data(i);
        got.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      }
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], datagram(i)) << "datagram " << i;

    // Nothing left: the read says so instead of waiting.
    EXPECT_EQ(c.read(p.rx, batch, ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(batch.size(), 0u);
  }
}

TEST(TunnelUdpBatch, ReportsAPendingErrorOnlyWhenNothingWasRead) {
  for (ReadFn read : {&receiveBatch, &receiveBatchPortable}) {
    Pair p;
    // A connected socket learns of a refused datagram as an error on its next read.
    udp::socket closed(p.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto gone = closed.local_endpoint();
    closed.close();
    p.rx.connect(gone);
    p.rx.send(asio::buffer("x", 1));
    ASSERT_TRUE(p.readable());
    DatagramBatch batch(4);
    std::error_code ec;
    EXPECT_EQ(read(p.rx, batch, ec), 0u);
    EXPECT_EQ(ec, asio::error::connection_refused);
  }
}

using SendFn = std::size_t (*)(udp::socket&, std::span<const std::vector<std::uint8_t>>, std::error_code&,
                               std::size_t&);

TEST(TunnelUdpBatch, SendsARunInOrderAndStopsAtTheFirstFailure) {
  for (SendFn send : {&sendBatch, &sendBatchPortable}) {
    Pair p;
    int big = 8 << 20;
    ::setsockopt(p.rx.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    p.tx.non_blocking(true);
    // More than one system call's worth, every size from empty to near the maximum.
    constexpr int kCount = 150;
    std::vector<std::vector<std::uint8_t>> run;
    for (int i = 0; i < kCount; ++i) {
      std::string d = datagram(i);
      run.emplace_back(d.begin(), d.end());
    }
    std::error_code ec;
    std::size_t unseen = 0;
    ASSERT_EQ(send(p.tx, run, ec, unseen), run.size());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(unseen, 0u);
    DatagramBatch batch(16);
    std::vector<std::string> got;
    while (static_cast<int>(got.size()) < kCount && p.readable()) {
      std::size_t n = receiveBatch(p.rx, batch, ec);
      ASSERT_FALSE(ec) << ec.message();
      for (std::size_t i = 0; i < n; ++i) {
        auto d = batch.data(i);
        got.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      }
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], datagram(i)) << "datagram " << i;

    // Towards a port nobody listens on, each datagram's report fails a later send: the one
    // right after it, or, inside a batch call, the call itself, which loses the error. Every
    // datagram but the last is reported either way, in ec or in `unseen`.
    udp::socket closed(p.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto gone = closed.local_endpoint();
    closed.close();
    p.tx.connect(gone);
    std::vector<std::vector<std::uint8_t>> three{{'a'}, {'b'}, {'c'}};
    std::size_t sent = send(p.tx, three, ec, unseen);
    EXPECT_EQ(ec, asio::error::connection_refused);
    EXPECT_GE(sent, 1u);
    EXPECT_EQ(sent, unseen + 1) << "sent " << sent << ", unseen " << unseen;
    EXPECT_EQ(send(p.tx, std::span(three).first(1), ec, unseen), 1u);  // the report was taken
    EXPECT_FALSE(ec);
  }
}

#if defined(__linux__)
TEST(TunnelUdpBatch, KernelDropCountAccountsForEveryDatagramLost) {
  Pair p;
  int tiny = 1;  // the kernel rounds it up to its minimum: a few datagrams fit
  ::setsockopt(p.rx.native_handle(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  ASSERT_TRUE(DatagramBatch::enableDropCount(p.rx));
  constexpr int kData = 200;
  std::string payload(1000, 'd');
  for (int i = 0; i < kData; ++i) p.tx.send(asio::buffer(payload));

  // Markers follow the data until one arrives; the drop count it carries covers everything
  // sent before it: the data not read plus the markers lost.
  DatagramBatch batch(16);
  int dataRead = 0, markersRead = 0, markersSent = 0;
  std::optional<std::uint32_t> drops;
  bool done = false;
  for (int attempt = 0; attempt < 1000 && !done; ++attempt) {
    std::error_code ec;
    std::size_t n = receiveBatch(p.rx, batch, ec);
    if (n == 0) {
      ASSERT_EQ(ec, asio::error::would_block);
      std::string marker = "m" + std::to_string(++markersSent);
      p.tx.send(asio::buffer(marker));
      ASSERT_TRUE(p.readable());
      continue;
    }
    if (batch.kernelDrops()) drops = batch.kernelDrops();
    for (std::size_t i = 0; i < n; ++i) {
      auto d = batch.data(i);
      if (d.size() == payload.size()) {
        ++dataRead;
        continue;
      }
      int k = std::stoi(std::string(reinterpret_cast<const char*>(d.data()) + 1, d.size() - 1));
      ASSERT_TRUE(drops.has_value());
      // Sent before marker k: all data and k-1 markers; each was read or dropped.
      EXPECT_EQ(dataRead + markersRead + static_cast<int>(*drops), kData + k - 1);
      ++markersRead;
      done = true;
    }
  }
  ASSERT_TRUE(done);
  EXPECT_LT(dataRead, kData);  // the tiny buffer did overflow
  EXPECT_GT(*drops, 0u);
}
#endif

TEST(TunnelDropCounter, CountsAndReportsAtMostOncePerPeriod) {
  using namespace std::chrono_literals;
  DropCounter c(5s);
  const auto t0 = DropCounter::Clock::time_point{} + 1h;
  EXPECT_EQ(c.report(t0), std::nullopt);  // nothing dropped: no line

  c.add(DropReason::relayQueueFull, 3);
  c.add(DropReason::localSocketFull, 40);
  c.add(DropReason::stale);
  c.add(DropReason::flowLimit, 0);
  EXPECT_EQ(c.total(), 44u);
  EXPECT_EQ(c.count(DropReason::localSocketFull), 40u);
  EXPECT_EQ(c.report(t0), "UDP datagrams dropped: 44 (relay queue full 3, stale 1, local receive buffer full 40), "
                          "44 in all");

  c.add(DropReason::stale, 2);
  EXPECT_EQ(c.report(t0 + 1s), std::nullopt);      // within the period: held back
  EXPECT_EQ(c.report(t0 + 4999ms), std::nullopt);
  c.add(DropReason::lookupBacklog);
  // The next line covers everything since the last one, and only that.
  EXPECT_EQ(c.report(t0 + 5s), "UDP datagrams dropped: 3 (stale 2, lookup backlog full 1), 47 in all");
  EXPECT_EQ(c.report(t0 + 20s), std::nullopt);  // nothing new
  c.add(DropReason::localRefused);
  c.add(DropReason::localSendBlocked, 5);
  EXPECT_EQ(c.report(t0 + 20s), "UDP datagrams dropped: 6 (local send buffer full 5, local port refused 1), 53 in all");
  EXPECT_EQ(c.total(), 53u);
  // The worker's last line says what is left, within the period or not.
  c.add(DropReason::stale);
  EXPECT_EQ(c.report(t0 + 21s), std::nullopt);
  EXPECT_EQ(c.report(t0 + 21s, true), "UDP datagrams dropped: 1 (stale 1), 54 in all");
  EXPECT_EQ(c.report(t0 + 21s, true), std::nullopt);  // nothing new
}

}  // namespace
}  // namespace vdft::tunnel
