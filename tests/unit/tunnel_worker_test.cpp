// Worker rules against the simulated relay node: start and stop, hello, capabilities, the
// three queues with their drop and back-pressure rules, congestion, and bad input.
#include <gtest/gtest.h>

#include <set>

#include "support/tunnel_harness.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using sim::CapabilityMode;
using testing::LogCapture;
using testing::TunnelHarness;
using testing::eventually;
using testing::onStrand;

WorkerTiming fastTiming() {
  WorkerTiming t;
  t.watchdogPeriod = 10ms;
  return t;
}

std::size_t countFrames(const sim::RelayNode& relay, std::uint8_t type) {
  std::size_t n = 0;
  for (auto& f : relay.received()) n += f.type == type ? 1 : 0;
  return n;
}

// Fills the control connection while the relay does not read, until the writer is stuck
// on the socket: returns once `frames` of 1 MiB have been queued.
asio::awaitable<void> queueMegabytes(Worker& w, int frames, std::uint32_t id = 99) {
  for (int i = 0; i < frames; ++i) co_await w.enqueueFrame(msgData, id, Bytes(1 << 20, 0x5A));
}

TEST(TunnelWorker, StartFailsWithoutListener) {
  Config cfg;
  cfg.tunnelID = "abc";
  cfg.protocol = "tcp";
  cfg.controlHost = testing::nextLoopbackAddress();
  auto w = Worker::create(cfg);
  auto st = w->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("connect to node " + cfg.controlHost + ":9000: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(w->done().fired());
}

TEST(TunnelWorker, HelloCarriesDefaultsAndInstanceID) {
  TunnelHarness h(CapabilityMode::both, 1);
  const std::string& id = processInstanceID();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(h.session.hello.clientInstanceId, id);
  EXPECT_EQ(h.session.hello.tunnelId, "3f9a2c1e-test");
  EXPECT_EQ(h.session.hello.remotePort, 30000);
  EXPECT_EQ(h.session.offeredCapabilities, (std::vector<std::string>{"tcp_half_close_v1", "tcp_window_v1"}));
  EXPECT_EQ(h.worker->logPrefix(), "3f9a2c1e TCP :1->:30000");

  // A second worker of the same process sends the same id; a configured one wins.
  Config cfg = h.cfg;
  cfg.tunnelID = "second";
  cfg.extraPortID = "xp";
  cfg.clientInstanceID = "FIXED";
  auto w2 = Worker::create(cfg);
  ASSERT_TRUE(w2->start());
  auto s2 = h.relay->waitForSession("second", 5s);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->hello.clientInstanceId, "FIXED");
  EXPECT_EQ(s2->hello.extraPortId, "xp");
  EXPECT_EQ(w2->logPrefix(), "second TCP :1->:30000 extra");
  w2->stop();
}

TEST(TunnelWorker, RefusedHelloEndsTheWorker) {
  LogCapture log;
  TunnelHarness h(CapabilityMode::both, 1, {}, nullptr, "tcp", false);
  Config cfg = h.cfg;
  cfg.controlToken = "wrong";
  auto w = Worker::create(cfg);
  ASSERT_TRUE(w->start());  // the node answers nothing; it closes the connection
  ASSERT_TRUE(w->done().waitFor(5s));
  EXPECT_EQ(log.count("[3f9a2c1e TCP :1->:30000] control connection lost: EOF"), 1u);
}

TEST(TunnelWorker, StopIsIdempotentAndRefusesLaterFrames) {
  Config cfg;
  cfg.tunnelID = "x";
  auto early = Worker::create(cfg);
  early->stop();
  early->stop();
  EXPECT_TRUE(early->done().fired());

  TunnelHarness h(CapabilityMode::both, 1);
  h.worker->stop();
  h.worker->stop();
  ASSERT_TRUE(h.worker->done().waitFor(5s));
  for (std::uint8_t type : {msgData, msgClose, msgPing, msgUDPData, msgHalfClose, msgWindowUpdate}) {
    bool accepted = onStrand(*h.worker, [&]() -> asio::awaitable<bool> {
      co_return co_await h.worker->enqueueFrame(type, 1, Bytes(1, 1));
    });
    EXPECT_FALSE(accepted) << int(type);
  }
  EXPECT_TRUE(eventually([&] { return h.worker->pendingFramesTotal() == 0; }, 5s));
  EXPECT_TRUE(eventually([&] { return h.relay->openControlConnections() == 0; }, 5s));

  // Stopped before its start has dialled: the relay never gets a hello from it.
  Config late = h.cfg;
  late.tunnelID = "stopped-early";
  auto stopped = Worker::create(late);
  stopped->stop();
  auto st = stopped->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connect to node " + h.cfg.controlHost + ":9000: dial tcp " + h.cfg.controlHost +
                                      ":9000: operation was canceled");
  EXPECT_TRUE(st.error().is(kOperationCanceled));
  EXPECT_FALSE(h.relay->waitForSession("stopped-early", 300ms));
}

TEST(TunnelWorker, AnswersPingsAndSkipsUnknownTypes) {
  TunnelHarness h(CapabilityMode::none, 1);
  h.relay->sendFrame(9, 0, Bytes{1, 2, 3});
  h.relay->sendFrame(0, 5, {});
  h.relay->sendFrame(msgPing, 0, Bytes{0x2A});
  ASSERT_TRUE(h.relay->waitForFrames([](auto& fs) {
    for (auto& f : fs)
      if (f.type == msgPing && f.payload == Bytes{0x2A}) return f.connId == 0;
    return false;
  }, 5s));
  EXPECT_FALSE(h.worker->done().fired());
}

TEST(TunnelWorker, CapabilityOrderDecidesFlowControl) {
  struct Case {
    CapabilityMode mode;
    bool half, flow;
  };
  for (Case c : {Case{CapabilityMode::none, false, false}, Case{CapabilityMode::halfCloseOnly, true, false},
                 Case{CapabilityMode::both, true, true}, Case{CapabilityMode::windowBeforeHalfClose, true, false}}) {
    SCOPED_TRACE(int(c.mode));
    LogCapture log;
    TunnelHarness h(c.mode, 1);
    // Whatever follows cannot turn flow control on afterwards through a non-zero id.
    h.relay->sendFrame(msgCapability, 7, Bytes(kCapWindow.begin(), kCapWindow.end()));
    h.relay->sendFrame(msgPing, 0, Bytes{1});
    ASSERT_TRUE(h.relay->waitForFrames([](auto& fs) {
      for (auto& f : fs)
        if (f.type == msgPing && f.payload == Bytes{1}) return true;
      return false;
    }, 5s));
    EXPECT_EQ(h.worker->halfClose(), c.half);
    EXPECT_EQ(h.worker->flowControl(), c.flow);
    EXPECT_EQ(log.count("TCP flow control enabled"), c.flow ? 1u : 0u);
  }
}

TEST(TunnelWorker, CapabilityWithConnectionIdChangesNothing) {
  TunnelHarness h(CapabilityMode::none, 1);
  h.relay->sendFrame(msgCapability, 7, Bytes(kCapHalfClose.begin(), kCapHalfClose.end()));
  h.relay->sendFrame(msgPing, 0, Bytes{9});
  ASSERT_TRUE(h.relay->waitForFrames([](auto& fs) { return !fs.empty() && fs.back().payload == Bytes{9}; }, 5s));
  EXPECT_FALSE(h.worker->halfClose());
}

TEST(TunnelWorker, PriorityQueueDropsWhenFull) {
  TunnelHarness h(CapabilityMode::none, 1);
  // Nothing yields between the enqueues, so the writer cannot drain the queue meanwhile.
  auto [accepted, framesBefore, framesAfter] = onStrand(*h.worker, [&]() -> asio::awaitable<std::tuple<int, std::int64_t, std::int64_t>> {
    int n = 0;
    for (int i = 0; i < 64; ++i) n += co_await h.worker->enqueueFrame(msgPing, 0, Bytes{}) ? 1 : 0;
    std::int64_t before = h.worker->pendingFramesTotal();
    bool extra = co_await h.worker->enqueueFrame(msgPing, 0, Bytes(1, 7));
    co_return std::tuple{n + (extra ? 1 : 0), before, h.worker->pendingFramesTotal()};
  });
  EXPECT_EQ(accepted, 64);
  EXPECT_EQ(framesAfter, framesBefore);
  EXPECT_TRUE(eventually([&] { return countFrames(*h.relay, msgPing) == 64; }, 5s));
  EXPECT_TRUE(eventually([&] { return h.worker->pendingFramesTotal() == 0; }, 5s));
}

TEST(TunnelWorker, DatagramQueueDropsTheOldest) {
  WorkerTiming t;
  t.staleDatagram = 10s;  // this test is about the queue, not about age
  TunnelHarness h(CapabilityMode::none, 1, t);
  auto queued = onStrand(*h.worker, [&]() -> asio::awaitable<std::size_t> {
    for (std::uint32_t i = 1; i <= 257; ++i) {
      Bytes d(2);
      d[0] = std::uint8_t(i >> 8);
      d[1] = std::uint8_t(i);
      EXPECT_TRUE(co_await h.worker->enqueueFrame(msgUDPData, 3, d));
    }
    EXPECT_EQ(h.worker->pendingBytesTotal(), 256 * 2);
    co_return h.worker->queuedUDP();
  });
  EXPECT_EQ(queued, 256u);
  ASSERT_TRUE(eventually([&] { return countFrames(*h.relay, msgUDPData) == 256; }, 5s));
  std::set<int> seen;
  for (auto& f : h.relay->received())
    if (f.type == msgUDPData) seen.insert(f.payload[0] << 8 | f.payload[1]);
  EXPECT_FALSE(seen.contains(1));
  EXPECT_TRUE(seen.contains(2));
  EXPECT_TRUE(seen.contains(257));
  EXPECT_EQ(h.worker->drops().count(DropReason::relayQueueFull), 1u);  // the one that made room
  EXPECT_EQ(h.worker->udpDropped(), 1u);
}

// One writer batch mixing payloads copied next to their headers and payloads sent from their
// own buffers, around the size where one turns into the other: every frame arrives whole,
// in order.
TEST(TunnelWorker, MixedFrameSizesInOneBatchArriveWhole) {
  WorkerTiming t;
  t.staleDatagram = 10s;
  TunnelHarness h(CapabilityMode::none, 1, t);
  const std::size_t sizes[] = {0, 1, 2047, 2048, 2049, 60'000, 5, 65'000, 2048, 0, 33};
  onStrand(*h.worker, [&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < std::size(sizes); ++i)
      EXPECT_TRUE(co_await h.worker->enqueueFrame(msgUDPData, i + 1, Bytes(sizes[i], std::uint8_t(i + 1))));
  });
  ASSERT_TRUE(eventually([&] { return countFrames(*h.relay, msgUDPData) == std::size(sizes); }, 5s));
  std::vector<sim::ReceivedFrame> got;
  for (auto& f : h.relay->received())
    if (f.type == msgUDPData) got.push_back(f);
  ASSERT_EQ(got.size(), std::size(sizes));
  for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].connId, i + 1);
    EXPECT_EQ(got[i].length, sizes[i]);
    if (sizes[i] <= 64) {
      EXPECT_EQ(got[i].payload, Bytes(sizes[i], std::uint8_t(i + 1)));
    }
  }
  EXPECT_FALSE(h.worker->done().fired());
}

TEST(TunnelWorker, StaleDatagramsAreNeverWritten) {
  WorkerTiming t = fastTiming();
  t.staleDatagram = 30ms;
  TunnelHarness h(CapabilityMode::none, 1, t);
  h.relay->stallReading(true);
  onStrand(*h.worker, [&]() -> asio::awaitable<void> { co_await queueMegabytes(*h.worker, 24); });
  // The writer is stuck behind megabytes the relay does not read.
  ASSERT_TRUE(eventually([&] { return h.worker->queuedReliable() > 0; }, 5s));
  onStrand(*h.worker, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await h.worker->enqueueFrame(msgUDPData, 4, Bytes(100, 1)));
    // The strand stays held, so whatever the writer was doing, it takes the datagram only
    // once it is stale.
    std::this_thread::sleep_for(100ms);
  });
  h.relay->stallReading(false);
  ASSERT_TRUE(eventually([&] { return countFrames(*h.relay, msgData) == 24; }, 20s));
  EXPECT_TRUE(eventually([&] { return h.worker->pendingBytesTotal() == 0 && h.worker->pendingFramesTotal() == 0; }, 5s));
  EXPECT_EQ(countFrames(*h.relay, msgUDPData), 0u);
  EXPECT_FALSE(h.worker->done().fired());
}

TEST(TunnelWorker, ReliableQueueStallStopsTheWorkerWithoutFlowControl) {
  LogCapture log;
  WorkerTiming t = fastTiming();
  t.sendQueueCapacity = 4;
  t.reliableQueueStall = 200ms;
  TunnelHarness h(CapabilityMode::halfCloseOnly, 1, t);
  h.relay->stallReading(true);
  int refusedAt = onStrand(*h.worker, [&]() -> asio::awaitable<int> {
    for (int i = 0; i < 200; ++i)
      if (!co_await h.worker->enqueueFrame(msgData, 5, Bytes(1 << 20, 1))) co_return i;
    co_return -1;
  });
  EXPECT_GT(refusedAt, 4);
  EXPECT_TRUE(h.worker->done().waitFor(5s));
  EXPECT_EQ(log.count("[3f9a2c1e TCP :1->:30000] #5 reliable send queue stalled, reconnecting control link"), 1u);
  EXPECT_TRUE(eventually([&] { return h.worker->pendingBytesTotal() == 0; }, 5s));
}

TEST(TunnelWorker, ReliableQueueStallBlocksOnlyTheEnqueuerWithFlowControl) {
  LogCapture log;
  WorkerTiming t = fastTiming();
  t.sendQueueCapacity = 4;
  t.reliableQueueStall = 100ms;
  TunnelHarness h(CapabilityMode::both, 1, t);
  h.relay->stallReading(true);
  auto filler = asio::co_spawn(h.worker->executor(), [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 60; ++i)
      if (!co_await h.worker->enqueueFrame(msgData, 5, Bytes(1 << 20, 1))) co_return false;
    co_return true;
  }, asio::use_future);
  // Far past the stall limit the enqueuer still waits and the worker still runs.
  EXPECT_EQ(filler.wait_for(600ms), std::future_status::timeout);
  EXPECT_FALSE(h.worker->done().fired());
  // The strand is free: other tasks still get through (a ping is accepted at once).
  EXPECT_TRUE(onStrand(*h.worker, [&]() -> asio::awaitable<bool> { co_return co_await h.worker->enqueueFrame(msgPing, 0, {}); }));
  h.relay->stallReading(false);
  ASSERT_EQ(filler.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(filler.get());
  EXPECT_EQ(log.count("reliable send queue stalled"), 0u);
}

TEST(TunnelWorker, CongestionIsLoggedOncePerEpisode) {
  LogCapture log;
  WorkerTiming t = fastTiming();
  t.congestionRecoveryAfter = 300ms;
  TunnelHarness h(CapabilityMode::none, 1, t);
  const std::string congested = "[3f9a2c1e TCP :1->:30000] send queue congested (";
  const std::string recovered = "[3f9a2c1e TCP :1->:30000] send queue recovered";
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    h.relay->stallReading(true);
    onStrand(*h.worker, [&]() -> asio::awaitable<void> { co_await queueMegabytes(*h.worker, 24); });
    ASSERT_TRUE(log.waitFor(congested, 5s, episode));
    std::this_thread::sleep_for(100ms);  // many watchdog rounds while still congested
    EXPECT_EQ(log.count(congested), std::size_t(episode));
    EXPECT_EQ(log.count(recovered), std::size_t(episode - 1));
    h.relay->stallReading(false);
    ASSERT_TRUE(log.waitFor(recovered, 10s, episode));
  }
  EXPECT_EQ(log.count(congested), 2u);
  EXPECT_EQ(log.count(recovered), 2u);
}

TEST(TunnelWorker, BadControlStreamsStopTheWorker) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool thenDrop;
    std::string line;
  };
  Bytes oversized{0x01, 0x00, 0x00, 0x01, msgData, 0, 0, 0, 1};
  Bytes tooShort{0x00, 0x00, 0x00, 0x04, msgData, 0, 0, 0, 1};
  Bytes garbage{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
  Bytes partial = encodeFrame(msgData, 1, "abcdef");
  partial.resize(partial.size() - 3);
  std::vector<Case> cases = {
      {"oversized length", oversized, false, "control connection lost: invalid frame length"},
      {"length below 5", tooShort, false, "control connection lost: invalid frame length"},
      {"garbage", garbage, false, "control connection lost: invalid frame length"},
      {"closed inside a frame", partial, true, "control connection lost: unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TunnelHarness h(CapabilityMode::both, 1);
    h.relay->sendRaw(c.bytes);
    if (c.thenDrop) {
      std::this_thread::sleep_for(20ms);
      h.relay->dropControl();
    }
    ASSERT_TRUE(h.worker->done().waitFor(5s));
    EXPECT_TRUE(log.waitFor(c.line, 5s));
    EXPECT_EQ(log.count("control connection lost"), 1u);
  }
}

TEST(TunnelWorker, AWriteThatTimesOutIsReportedAsASendFailure) {
  LogCapture log;
  WorkerTiming t = fastTiming();
  t.frameWriteDeadline = 300ms;
  TunnelHarness h(CapabilityMode::none, 1, t);
  h.relay->stallReading(true);
  onStrand(*h.worker, [&]() -> asio::awaitable<void> { co_await queueMegabytes(*h.worker, 24); });
  ASSERT_TRUE(h.worker->done().waitFor(10s));
  EXPECT_TRUE(log.waitFor("[3f9a2c1e TCP :1->:30000] send failed, reconnecting tunnel: write: i/o timeout", 5s));
  // The deadline also cancels the pending read; that is not a lost connection.
  EXPECT_EQ(log.count("control connection lost"), 0u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(h.worker->lossReason(), "send failed: write: i/o timeout");
  h.relay->stallReading(false);
}

// Frames the control socket does not take wait in the worker, where a small message of
// another connection goes ahead of a bulk connection's backlog.
TEST(TunnelWorker, ASmallMessageGoesAheadOfAnotherConnectionsBacklog) {
  TunnelHarness h(CapabilityMode::none, 1);
  h.relay->stallReading(true);
  onStrand(*h.worker, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 600; ++i) co_await h.worker->enqueueFrame(msgData, 99, Bytes(16384, 0x5A));
  });
  // The kernel's buffers are full and the rest of the backlog is queued in the worker.
  ASSERT_TRUE(eventually([&] { return h.worker->queuedReliable() > 100; }, 5s));
  auto queuedBefore = onStrand(*h.worker, [&]() -> asio::awaitable<std::size_t> {
    std::size_t q = h.worker->queuedReliable();
    EXPECT_TRUE(co_await h.worker->enqueueFrame(msgData, 7, Bytes(1, 0x42)));
    co_return q;
  });
  h.relay->stallReading(false);
  ASSERT_TRUE(h.relay->waitForFrames([](const std::vector<sim::ReceivedFrame>& fs) {
    std::size_t bulk = 0;
    for (auto& f : fs) bulk += f.connId == 99 ? 1 : 0;
    return bulk == 600;
  }, 20s));
  auto frames = h.relay->received();
  std::size_t small = frames.size(), bulkAfter = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type == msgData && frames[i].connId == 7) small = i;
    else if (small < frames.size() && frames[i].connId == 99) ++bulkAfter;
  }
  ASSERT_LT(small, frames.size());
  // Behind it: all that was queued in the worker but the frame the writer had begun.
  EXPECT_GE(bulkAfter + 1, queuedBefore) << "queued " << queuedBefore;
}

TEST(TunnelWorker, ControlSocketLimitsUnacknowledgedData) {
  WorkerTiming t;
  t.controlUserTimeout = 1234ms;
  TunnelHarness h(CapabilityMode::none, 1, t);
  auto limit = onStrand(*h.worker, [&]() -> asio::awaitable<Result<std::chrono::milliseconds>> {
    co_return h.worker->controlUserTimeout();
  });
  ASSERT_TRUE(limit) << limit.error().message();
  EXPECT_EQ(*limit, 1234ms);
}

// The kernel holds only a little unsent data, so that queued frames wait where the writer
// still chooses their order.
TEST(TunnelWorker, ControlSocketLimitsUnsentData) {
  for (int want : {WorkerTiming{}.controlUnsentLimit, 4096}) {
    WorkerTiming t;
    t.controlUnsentLimit = want;
    TunnelHarness h(CapabilityMode::none, 1, t);
    auto limit = onStrand(*h.worker, [&]() -> asio::awaitable<Result<int>> { co_return h.worker->controlUnsentLimit(); });
    ASSERT_TRUE(limit) << limit.error().message();
    EXPECT_EQ(*limit, want);
  }
  EXPECT_GT(WorkerTiming{}.controlUnsentLimit, 0);
}

}  // namespace
}  // namespace vdft::tunnel
