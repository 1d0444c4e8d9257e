// The worker's side of relay liveness against the simulated relay node: the relay's pings
// answered and learned, a frozen relay found, a relay that never pings left alone, and what
// is no silence of the relay's (the reader's own waits, a large frame arriving slowly).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "support/tunnel_harness.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using sim::CapabilityMode;
using testing::LogCapture;
using testing::eventually;

std::size_t countPings(const std::vector<sim::ReceivedFrame>& frames, std::size_t payload) {
  std::size_t n = 0;
  for (auto& f : frames) n += f.type == msgPing && f.connId == 0 && f.length == payload ? 1 : 0;
  return n;
}

// A relay node that pings on its own every `ping` (zero: never), and a worker's config for it.
struct OwnRelay {
  explicit OwnRelay(std::chrono::milliseconds ping, CapabilityMode mode = CapabilityMode::both) {
    sim::RelayOptions o;
    o.address = testing::nextLoopbackAddress();
    o.capabilities = mode;
    o.pingInterval = ping;
    relay = std::make_unique<sim::RelayNode>(o);
    EXPECT_TRUE(relay->start());
    cfg.tunnelID = "3f9a2c1e-test";
    cfg.protocol = "tcp";
    cfg.localPort = 1;
    cfg.remotePort = 30000;
    cfg.controlHost = o.address;
    cfg.controlToken = "secret-token";
  }
  ~OwnRelay() {
    relay->freeze(false);
    relay->stallReading(false);
    for (auto& w : workers) {
      w->stop();
      w->done().waitFor(5s);
    }
    relay->stop();
  }
  // `known`: the interval earlier connections measured between the relay's pings.
  std::shared_ptr<Worker> start(WorkerTiming t, std::chrono::milliseconds known = {}) {
    if (known > 0ms) rhythms->endpoint(cfg.controlHost, kDefaultControlPort)->measured(known);
    auto w = Worker::create(cfg, t, rhythms);
    auto st = w->start();
    EXPECT_TRUE(st) << st.error().message();
    workers.push_back(w);
    return w;
  }
  RelayRhythm known() const { return rhythms->known(cfg.controlHost, kDefaultControlPort); }
  std::unique_ptr<sim::RelayNode> relay;
  Config cfg;
  std::shared_ptr<RelayRhythms> rhythms = std::make_shared<RelayRhythms>();
  std::vector<std::shared_ptr<Worker>> workers;
};

// The silence limit between `floor` and `cap`, with a watchdog that looks often.
WorkerTiming silenceTiming(std::chrono::milliseconds floor, std::chrono::milliseconds cap) {
  WorkerTiming t;
  t.watchdogPeriod = 10ms;
  t.liveness.silenceFloor = floor;
  t.liveness.silenceCap = cap;
  return t;
}

TEST(TunnelWorker, AnswersTheRelaysPingsAndIsLostWhenTheRelayFreezes) {
  LogCapture log;
  OwnRelay r(30ms);
  auto w = r.start(silenceTiming(300ms, 600ms));
  EXPECT_FALSE(w->rhythmKnown());
  // Every ping of the relay is answered (one-byte payloads). Twenty of them span longer than
  // the silence limit, so a relay that keeps pinging keeps the connection.
  ASSERT_TRUE(r.relay->waitForFrames([](auto& fs) { return countPings(fs, 1) >= 20; }, 10s));
  EXPECT_FALSE(w->done().fired());
  EXPECT_TRUE(w->heard().fired());
  EXPECT_TRUE(w->rhythmKnown());
  // What it measured is there for the next connection to the same relay.
  EXPECT_GT(r.known().interval, 0ms);

  // Frozen: its kernel keeps the connection up, nothing more arrives.
  r.relay->freeze(true);
  ASSERT_TRUE(w->done().waitFor(10s));
  EXPECT_TRUE(log.waitFor("[3f9a2c1e TCP :1->:30000] control connection lost: relay silent for ", 5s));
  EXPECT_EQ(log.count("control connection lost"), 1u);
  EXPECT_EQ(w->lossReason().rfind("control connection lost: relay silent for ", 0), 0u) << w->lossReason();
  // The silence that ended it is allowed for by the next connections, up to the limit it
  // was held to.
  const RelayRhythm known = r.known();
  EXPECT_EQ(known.allowance, silenceLimit(RelayRhythm{known.interval}, silenceTiming(300ms, 600ms).liveness));
}

TEST(TunnelWorker, ARelayThatNeverPingsIsNeverTimedOutAndGetsNoAnswersToExpect) {
  LogCapture log;
  OwnRelay r(0ms, CapabilityMode::none);  // sends nothing at all
  WorkerTiming t = silenceTiming(100ms, 100ms);
  t.firstKeepAlive = 10ms;
  t.keepAlivePeriod = 50ms;
  auto w = r.start(t);
  // Eight keep-alives span far more than the silence limit; none is answered.
  ASSERT_TRUE(r.relay->waitForFrames([](auto& fs) { return countPings(fs, 0) >= 8; }, 10s));
  EXPECT_FALSE(w->done().fired());
  EXPECT_FALSE(w->heard().fired());
  EXPECT_FALSE(w->rhythmKnown());
  EXPECT_EQ(log.count("control connection lost"), 0u);
}

TEST(TunnelWorker, AConnectionToARelayKnownToPingThatStaysSilentIsLost) {
  LogCapture log;
  OwnRelay r(30ms);
  r.relay->freeze(true);  // its kernel still completes the connect and takes the hello
  auto w = r.start(silenceTiming(200ms, 200ms), 30ms);
  ASSERT_TRUE(w->done().waitFor(10s));
  EXPECT_FALSE(w->heard().fired());
  EXPECT_TRUE(log.waitFor("[3f9a2c1e TCP :1->:30000] control connection lost: relay silent for ", 5s));

  // Thawed, the same knowledge is satisfied by the relay's first frames.
  r.relay->freeze(false);
  auto again = r.start(silenceTiming(200ms, 200ms));
  ASSERT_TRUE(again->heard().waitFor(10s));
  ASSERT_TRUE(r.relay->waitForFrames([](auto& fs) { return countPings(fs, 1) >= 20; }, 10s));
  EXPECT_FALSE(again->done().fired());
}

// The reader answers a bad window update with a close, and the reliable queue is full (the
// relay reads nothing, so the writer is stuck on a frame far larger than the socket
// buffers): the reader waits for room, and the relay's pings wait unread meanwhile.
TEST(TunnelWorker, TheReaderWaitingOnItsOwnBackPressureIsNoRelaySilence) {
  LogCapture log;
  testing::TcpService echo(testing::TcpService::Mode::echo);
  OwnRelay r(20ms);
  r.cfg.localPort = echo.port();
  r.cfg.dialer = std::make_shared<LocalDialer>("127.0.0.1");
  WorkerTiming t = silenceTiming(150ms, 150ms);
  t.sendQueueCapacity = 2;
  t.frameWriteDeadline = 60s;  // the stuck writer is not what this is about
  auto w = r.start(t, 20ms);
  ASSERT_TRUE(eventually([&] { return w->flowControl(); }, 5s));
  r.relay->sendFrame(msgNewConn, 1, {});  // with a send window
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 1; }, 5s));
  ASSERT_TRUE(w->hasLocalConn(1));

  r.relay->stallReading(true);
  asio::co_spawn(w->executor(), [w]() -> asio::awaitable<void> {
    co_await w->enqueueFrame(msgData, 99, Bytes(16'000'000, 0x5A));
    co_await w->enqueueFrame(msgClose, 98, {});
    co_await w->enqueueFrame(msgClose, 97, {});
  }, asio::detached);
  ASSERT_TRUE(eventually([&] { return w->queuedReliable() == 2; }, 10s));
  r.relay->sendFrame(msgWindowUpdate, 1, Bytes(5, 1));  // malformed: closed, answered with msgClose
  ASSERT_TRUE(eventually([&] { return w->readerPaused(); }, 10s));
  // Five silence limits with the reader held: the relay is not declared silent.
  std::this_thread::sleep_for(750ms);
  EXPECT_TRUE(w->readerPaused());
  EXPECT_FALSE(w->done().fired());
  EXPECT_EQ(log.count("relay silent"), 0u);

  // The relay reads again: the reader goes on and answers the pings that waited.
  const std::size_t answered = countPings(r.relay->received(), 1);
  r.relay->stallReading(false);
  ASSERT_TRUE(r.relay->waitForFrames([&](auto& fs) { return countPings(fs, 1) >= answered + 10; }, 20s));
  EXPECT_TRUE(r.relay->waitForFrames([](auto& fs) {
    for (auto& f : fs)
      if (f.type == msgClose && f.connId == 1) return true;
    return false;
  }, 5s));
  EXPECT_FALSE(w->readerPaused());
  EXPECT_FALSE(w->done().fired());
  EXPECT_EQ(log.count("relay silent"), 0u);
}

// A relay whose rhythm is known sends one large frame in pieces over far longer than the
// silence limit: every piece shows it talking.
TEST(TunnelWorker, ALargeFrameArrivingSlowlyIsTheRelayTalking) {
  LogCapture log;
  OwnRelay r(0ms, CapabilityMode::none);  // no frames of its own
  auto w = r.start(silenceTiming(600ms, 600ms), 20ms);
  ASSERT_TRUE(r.relay->waitForSession(r.cfg.tunnelID, 5s));
  const Bytes payload(80'000, 0x42);
  const Bytes frame = encodeFrame(msgData, 7, payload.data(), payload.size());  // for no connection: dropped
  constexpr std::size_t kPiece = 2'000;
  for (std::size_t off = 0; off < frame.size(); off += kPiece) {
    r.relay->sendRaw(Bytes(frame.begin() + off, frame.begin() + std::min(off + kPiece, frame.size())));
    std::this_thread::sleep_for(30ms);  // 40 pieces: 1.2 s from the first byte to the last
  }
  ASSERT_TRUE(eventually([&] { return w->bytesIn() == 80'000; }, 5s)) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(w->done().fired());
  EXPECT_EQ(log.count("relay silent"), 0u);
}

}  // namespace
}  // namespace vdft::tunnel
