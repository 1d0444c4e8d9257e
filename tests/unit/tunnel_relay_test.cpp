// End to end through the simulated relay node with real local services, TCP: HTTP with
// curl, bulk echo with and without flow control, half-close, slow and stalled local
// services, local dial failures, connections whose dial is under way, misbehaving relays.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/tunnel_harness.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using sim::CapabilityMode;
using testing::GatedLookup;
using testing::LogCapture;
using testing::TcpService;
using testing::TunnelHarness;
using testing::eventually;
using testing::relayCount;
using testing::relayGot;
using testing::relayGotPayload;
using testing::text;

std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(TunnelRelay, HttpServerFetchedWithCurl) {
  TcpService server(TcpService::Mode::http);
  server.httpBody = std::string(200'000, 'v') + "end";
  {
    TunnelHarness h(CapabilityMode::both, server.port());
    std::string url = fmt::format("http://{}:{}/hello", h.cfg.controlHost, h.session.publicTcpPort);
    std::string body = runCommand("curl -s --max-time 20 " + url);
    EXPECT_EQ(body.size(), 200'003u);
    EXPECT_EQ(body.substr(body.size() - 3), "end");
    EXPECT_GT(h.worker->bytesIn(), 0);
    EXPECT_GT(h.worker->bytesOut(), 200'000);
  }
}

// Each client sends its own pattern, shuts its sending side and reads the echo to the end.
void echoOverConnections(TunnelHarness& h, int conns, std::size_t perConn) {
  std::vector<std::thread> threads;
  std::vector<int> ok(conns, 0);
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto data = testing::patternBytes(perConn, i + 1);
      int fd = h.connectPublic();
      if (fd < 0) return;
      std::thread sender([&] {
        for (std::size_t off = 0; off < data.size(); off += 100'000)
          if (!testing::sendAll(fd, data.data() + off, std::min<std::size_t>(100'000, data.size() - off))) return;
        ::shutdown(fd, SHUT_WR);
      });
      std::vector<std::uint8_t> back;
      bool ended = testing::readToEnd(fd, back);
      sender.join();
      ::close(fd);
      ok[i] = ended && back.size() == data.size() &&
              testing::fnv1a(back.data(), back.size()) == testing::fnv1a(data.data(), data.size());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < conns; ++i) EXPECT_TRUE(ok[i]) << "connection " << i;
}

TEST(TunnelRelay, BulkEchoOverEightConnections) {
  for (auto mode : {CapabilityMode::both, CapabilityMode::halfCloseOnly}) {
    SCOPED_TRACE(mode == CapabilityMode::both ? "flow control" : "no flow control");
    LogCapture log;
    TcpService echo(TcpService::Mode::echo);
    TunnelHarness h(mode, echo.port());
    echoOverConnections(h, 8, 8 << 20);  // 64 MiB each way in all
    EXPECT_EQ(h.worker->bytesIn(), 64 << 20);
    EXPECT_EQ(h.worker->bytesOut(), 64 << 20);
    EXPECT_TRUE(eventually([&] { return h.worker->localSnapshot().empty(); }, 10s));
    EXPECT_EQ(log.count("closed (stream complete)"), 8u);
    EXPECT_EQ(log.count("failed"), 0u);
    EXPECT_EQ(relayCount(*h.relay, msgClose, 1), 0u);  // half-closed both ways: no close frames
  }
}

TEST(TunnelRelay, HalfCloseLetsTheServerAnswerAfterEndOfStream) {
  LogCapture log;
  TcpService svc(TcpService::Mode::replyAfterEOF);
  TunnelHarness h(CapabilityMode::halfCloseOnly, svc.port());
  int fd = h.connectPublic();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::sendAll(fd, "0123456789", 10));
  ::shutdown(fd, SHUT_WR);
  std::vector<std::uint8_t> reply;
  EXPECT_TRUE(testing::readToEnd(fd, reply));
  ::close(fd);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "got 10 bytes");
  EXPECT_TRUE(log.waitFor("[3f9a2c1e TCP :" + std::to_string(svc.port()) + "->:30000] #1 closed (stream complete)", 5s));
  EXPECT_TRUE(relayGot(*h.relay, msgHalfClose, 1));
  EXPECT_FALSE(relayGot(*h.relay, msgClose, 1));
}

TEST(TunnelRelay, WithoutHalfCloseEndOfStreamClosesAtOnce) {
  LogCapture log;
  TcpService svc(TcpService::Mode::replyAfterEOF);
  TunnelHarness h(CapabilityMode::none, svc.port());
  int fd = h.connectPublic();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::sendAll(fd, "abc", 3));
  ::shutdown(fd, SHUT_WR);
  std::vector<std::uint8_t> reply;
  testing::readToEnd(fd, reply);
  ::close(fd);
  // The relay closed the connection; the worker's local reader answers with msgClose.
  EXPECT_TRUE(h.relay->waitForFrames([](auto& fs) {
    for (auto& f : fs)
      if (f.type == msgClose && f.connId == 1) return true;
    return false;
  }, 5s));
  EXPECT_TRUE(eventually([&] { return !h.worker->hasLocalConn(1); }, 5s));
  EXPECT_FALSE(relayGot(*h.relay, msgHalfClose, 1));
}

TEST(TunnelRelay, SlowLocalReaderLosesNothingAndStaysWithinTheWindow) {
  // A small receive buffer and a late start: the relay's data has to wait in the worker.
  TcpService slow(TcpService::Mode::slowEcho, 1ms, 4096, 300ms);
  TunnelHarness h(CapabilityMode::both, slow.port());
  std::atomic<bool> running{true};
  std::atomic<std::int64_t> maxInbound{0};
  std::thread sampler([&] {
    while (running) {
      for (auto& [id, cs] : h.worker->localSnapshot()) {
        std::int64_t n = cs->inboundLen.load();
        if (n > maxInbound) maxInbound = n;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  echoOverConnections(h, 1, 4 << 20);
  running = false;
  sampler.join();
  EXPECT_GT(maxInbound.load(), 8);    // the local side really was behind
  EXPECT_LE(maxInbound.load(), 128);  // at most the frame credit of one window
}

// The local write deadline is each block's: a reader that takes every block well within it
// keeps its connection, however long the whole backlog written in one go takes. A small
// local send buffer, as towards a host on the LAN, makes the worker wait for the reader.
TEST(TunnelRelay, SlowLocalReaderWithinTheDeadlinePerBlockKeepsItsConnection) {
  LogCapture log;
  // 4 KiB every 5 ms: a 16 KiB block in about 20 ms, the window's 1 MiB in over a second.
  TcpService slow(TcpService::Mode::slowEcho, 5ms, 4096);
  WorkerTiming t;
  t.localWriteDeadline = 400ms;
  t.localSendBuffer = 16 * 1024;
  TunnelHarness h(CapabilityMode::both, slow.port(), t);
  echoOverConnections(h, 1, 1 << 20);
  EXPECT_EQ(log.count("local write failed"), 0u);
}

TEST(TunnelRelay, FloodIntoAStalledConnectionClosesIt) {
  LogCapture log;
  TcpService stalled(TcpService::Mode::noRead, 0ms, 4096);
  TunnelHarness h(CapabilityMode::halfCloseOnly, stalled.port());
  int fd = h.connectPublic();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return h.worker->hasLocalConn(1); }, 5s));
  // 1000 frames of 16 KiB in one burst: the local socket's buffers take a few MB at most,
  // which leaves far more than 256 frames waiting.
  Bytes burst;
  Bytes chunk(16384, 0x33);
  for (int i = 0; i < 1000; ++i) {
    Bytes f = encodeFrame(msgData, 1, chunk.data(), chunk.size());
    burst.insert(burst.end(), f.begin(), f.end());
  }
  h.relay->sendRaw(burst);
  std::string prefix = "[3f9a2c1e TCP :" + std::to_string(stalled.port()) + "->:30000] ";
  EXPECT_TRUE(log.waitFor(prefix + "#1 inbound queue full, closing connection", 10s));
  EXPECT_TRUE(log.waitFor(prefix + "#1 closed (inbound queue full)", 5s));
  EXPECT_TRUE(h.relay->waitForFrames([](auto& fs) {
    for (auto& f : fs)
      if (f.type == msgClose && f.connId == 1) return true;
    return false;
  }, 5s));
  EXPECT_FALSE(h.worker->done().fired());
  EXPECT_TRUE(eventually([&] { return h.worker->bytesIn() == 1000 * 16384; }, 10s));  // all counted, even after the close
  ::close(fd);
}

// A relaying task that ends by an exception (here the dialer's name lookup throws) ends the
// worker as a lost connection does and says why, once; it used to vanish, leaving the
// connection or flow it served open and unserved.
TEST(TunnelRelay, ATaskThatThrowsEndsTheWorkerSayingWhy) {
  for (const std::string proto : {"tcp", "udp"}) {
    SCOPED_TRACE(proto);
    LogCapture log;
    auto dialer = std::make_shared<LocalDialer>(
        "svc.lan", [](const std::string&) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
          throw std::runtime_error("lookup exploded");
        });
    TunnelHarness h(CapabilityMode::none, 7, {}, dialer, proto);
    int fd = -1;
    if (proto == "tcp") {
      fd = h.connectPublic();
    } else {
      fd = testing::connectUdp(h.cfg.controlHost, h.session.publicUdpPort);
      ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    }
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(h.worker->done().waitFor(5s));
    EXPECT_TRUE(log.waitFor("internal error: lookup exploded", 5s));
    EXPECT_EQ(h.worker->lossReason(), "internal error: lookup exploded");
    EXPECT_EQ(log.count("internal error"), 1u);
    ::close(fd);
  }
}

// A local service that stops reading: the write runs out of its deadline, and the lines say
// so, whatever else the deadline interrupted on the socket.
TEST(TunnelRelay, ALocalWriteThatRunsOutOfTimeIsReportedAsAWriteFailure) {
  for (auto mode : {CapabilityMode::both, CapabilityMode::halfCloseOnly}) {
    SCOPED_TRACE(mode == CapabilityMode::both ? "flow control" : "no flow control");
    LogCapture log;
    TcpService stalled(TcpService::Mode::noRead, 0ms, 4096);
    WorkerTiming t;
    t.localWriteDeadline = 200ms;
    t.localSendBuffer = 4096;
    TunnelHarness h(mode, stalled.port(), t);
    ASSERT_TRUE(h.waitForCapabilities(mode));
    h.relay->sendFrame(msgNewConn, 1, {});
    ASSERT_TRUE(eventually([&] { return stalled.accepted() == 1; }, 10s));
    // 1 MiB, within one window, far more than the local socket's buffers take.
    for (int i = 0; i < 64; ++i) h.relay->sendFrame(msgData, 1, Bytes(16384, 0x5A));
    const std::string prefix = "[3f9a2c1e TCP :" + std::to_string(stalled.port()) + "->:30000] ";
    EXPECT_TRUE(log.waitFor(prefix + "#1 local write failed: write tcp: i/o timeout", 10s))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.waitFor(prefix + "#1 closed (local write failed)", 5s));
    ASSERT_TRUE(eventually([&] { return relayGot(*h.relay, msgClose, 1); }, 5s));
    EXPECT_EQ(log.count("local read failed: read tcp: i/o timeout"), 0u);
    EXPECT_EQ(log.count("closed (local reader exited)"), 0u);
    EXPECT_FALSE(h.worker->hasLocalConn(1));
    EXPECT_FALSE(h.worker->done().fired());
  }
}

TEST(TunnelRelay, LocalDialFailuresSendOneClose) {
  struct Case {
    std::string name;
    std::shared_ptr<LocalDialer> dialer;
    std::string expect;
  };
  int port = testing::unusedPort();
  std::vector<Case> cases = {
      {"nothing listening", std::make_shared<LocalDialer>("127.0.0.1"),
       fmt::format("connect to local 127.0.0.1:{} failed: dial tcp 127.0.0.1:{}: connection refused", port, port)},
      {"public address refused", std::make_shared<LocalDialer>("8.8.8.8"),
       fmt::format("connect to local 127.0.0.1:{} failed: local host must resolve to loopback or a private/CGNAT "
                   "address, got \"8.8.8.8\"", port)},
      {"metadata name refused", std::make_shared<LocalDialer>("metadata.internal", [](const std::string&) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
         co_return Result<std::vector<asio::ip::address>>(std::vector{asio::ip::make_address("169.254.169.254")});
       }),
       fmt::format("connect to local metadata.internal:{} failed: local target \"metadata.internal\" did not resolve "
                   "to a loopback or private/CGNAT address", port)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TunnelHarness h(CapabilityMode::both, port, {}, c.dialer);
    int fd = h.connectPublic();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(log.waitFor(c.expect, 5s)) << (log.lines().empty() ? "" : log.lines().back());
    ASSERT_TRUE(h.relay->waitForFrames([](auto& fs) {
      for (auto& f : fs)
        if (f.type == msgClose && f.connId == 1) return true;
      return false;
    }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relayCount(*h.relay, msgClose, 1), 1u);
    ::close(fd);
  }
}

TEST(TunnelRelay, MisbehavingRelayFramesCloseOnlyTheirConnection) {
  struct Case {
    std::string name;
    std::function<void(sim::RelayNode&)> act;
    std::string reason;  // "" = nothing is closed
  };
  auto credit = Window::credit(1, 1);
  std::vector<Case> cases = {
      {"credit beyond the window", [&](sim::RelayNode& r) { r.sendFrame(msgWindowUpdate, 1, Bytes(credit.begin(), credit.end())); },
       "invalid window update"},
      {"malformed credit", [](sim::RelayNode& r) { r.sendFrame(msgWindowUpdate, 1, Bytes(5, 1)); }, "invalid window update"},
      {"empty data under flow control", [](sim::RelayNode& r) { r.sendFrame(msgData, 1, {}); }, "receive window exceeded"},
      {"oversized data under flow control", [](sim::RelayNode& r) { r.sendFrame(msgData, 1, Bytes(16'385, 1)); },
       "receive window exceeded"},
      {"data and updates for unknown ids", [&](sim::RelayNode& r) {
         r.sendFrame(msgData, 77, Bytes(10, 1));
         r.sendFrame(msgWindowUpdate, 78, Bytes(credit.begin(), credit.end()));
         r.sendFrame(msgClose, 79, {});
         r.sendFrame(msgHalfClose, 80, {});
       }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TcpService echo(TcpService::Mode::echo);
    TunnelHarness h(CapabilityMode::both, echo.port());
    int fd = h.connectPublic();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return h.worker->hasLocalConn(1); }, 5s));
    c.act(*h.relay);
    if (!c.reason.empty()) {
      EXPECT_TRUE(log.waitFor("#1 closed (" + c.reason + ")", 5s));
      EXPECT_TRUE(h.relay->waitForFrames([](auto& fs) {
        for (auto& f : fs)
          if (f.type == msgClose && f.connId == 1) return true;
        return false;
      }, 5s));
    } else {
      h.relay->sendFrame(msgPing, 0, Bytes{5});
      ASSERT_TRUE(h.relay->waitForFrames([](auto& fs) {
        for (auto& f : fs)
          if (f.type == msgPing && f.payload == Bytes{5}) return true;
        return false;
      }, 5s));
      EXPECT_TRUE(h.worker->hasLocalConn(1));
      EXPECT_EQ(h.worker->bytesIn(), 10);  // counted although dropped
      // The connection still works end to end.
      ASSERT_TRUE(testing::sendAll(fd, "xyz", 3));
      char buf[3];
      ASSERT_TRUE(testing::readExactly(fd, buf, 3));
      EXPECT_EQ(std::string(buf, 3), "xyz");
    }
    EXPECT_FALSE(h.worker->done().fired());
    ::close(fd);
  }
}

TEST(TunnelRelay, NewConnectionWithAnOpenIdReplacesIt) {
  LogCapture log;
  TcpService echo(TcpService::Mode::echo);
  TunnelHarness h(CapabilityMode::both, echo.port());
  int fd = h.connectPublic();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return h.worker->hasLocalConn(1); }, 5s));
  auto first = h.worker->getLocalConn(1);
  h.relay->sendFrame(msgNewConn, 1, {});
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 2; }, 5s));
  ASSERT_TRUE(eventually([&] { return h.worker->getLocalConn(1) != first; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(first->done.fired());
  EXPECT_TRUE(h.worker->hasLocalConn(1));
  EXPECT_EQ(log.count("closed"), 0u);
  EXPECT_EQ(log.count("local read failed"), 0u);
  EXPECT_EQ(relayCount(*h.relay, msgClose, 1), 0u);
  ::close(fd);
}

TEST(TunnelRelay, PendingLocalDialHoldsUpNoOtherTraffic) {
  GatedLookup gate;
  TcpService echo(TcpService::Mode::echo);
  testing::UdpEcho udpEcho(true, echo.port());
  TunnelHarness h(CapabilityMode::both, echo.port(), {}, std::make_shared<LocalDialer>("slow.lan", gate.fn()));

  // Connection #1: its dial waits on the lookup; the bytes its client sends meanwhile are
  // read from the control connection and held for it.
  int first = h.connectPublic();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(eventually([&] { return gate.state->calls.load() == 1; }, 10s));
  ASSERT_TRUE(testing::sendAll(first, "early bytes", 11));
  ASSERT_TRUE(eventually([&] { return h.worker->bytesIn() == 11; }, 10s));

  // Connection #2 relays three windows' worth both ways, so data and window updates flow in
  // both directions while #1 is still dialling.
  int second = h.connectPublic();
  ASSERT_GE(second, 0);
  auto data = testing::patternBytes(3 * 1024 * 1024, 7);
  std::thread writer([&] { testing::sendAll(second, data.data(), data.size()); });
  std::vector<std::uint8_t> back(data.size());
  bool echoed = testing::readExactly(second, back.data(), back.size());
  writer.join();
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(back == data);

  // A UDP flow of the same worker is answered too.
  int flow = testing::connectUdp(h.cfg.controlHost, h.session.publicUdpPort);
  ASSERT_GE(flow, 0);
  ASSERT_EQ(::send(flow, "ping", 4, 0), 4);
  char dgram[16];
  ASSERT_EQ(::recv(flow, dgram, sizeof dgram, 0), 4);
  EXPECT_EQ(std::string(dgram, 4), "ping");

  EXPECT_EQ(echo.accepted(), 1);  // #1 has not reached the service yet
  EXPECT_TRUE(h.worker->hasLocalConn(1));

  // Once the lookup answers, #1 connects and gets what was held for it, then works as usual.
  gate.state->release.fire();
  char buf[11];
  ASSERT_TRUE(testing::readExactly(first, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), "early bytes");
  ASSERT_TRUE(testing::sendAll(first, "later", 5));
  ASSERT_TRUE(testing::readExactly(first, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "later");
  EXPECT_EQ(echo.accepted(), 2);
  EXPECT_FALSE(h.worker->done().fired());
  ::close(flow);
  ::close(second);
  ::close(first);
}

TEST(TunnelRelay, ConnectionEndedWhileDialling) {
  struct Case {
    std::string name;
    std::uint8_t relayAct;  // the frame the relay sends for the dialling id
    std::size_t closesFromWorker;
    bool openAfter;  // a connection is registered under the id in the end
  };
  std::vector<Case> cases = {
      {"the relay closes it", {msgClose}, 1, false},  // answered like any relay close
      {"the relay reuses the id", {msgNewConn}, 0, true},  // the old dial ends silently
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    GatedLookup gate;
    TcpService echo(TcpService::Mode::echo);
    TunnelHarness h(CapabilityMode::both, echo.port(), {}, std::make_shared<LocalDialer>("slow.lan", gate.fn()));
    h.relay->sendFrame(msgNewConn, 1, {});
    ASSERT_TRUE(eventually([&] { return gate.state->calls.load() == 1; }, 10s));
    h.relay->sendFrame(msgData, 1, text("never delivered"));
    h.relay->sendFrame(c.relayAct, 1, {});
    // Released only once the worker has acted on the frame: a close has removed the id, a
    // reuse has dialled (the second lookup answers at once).
    if (c.openAfter) ASSERT_TRUE(eventually([&] { return echo.accepted() == 1; }, 10s));
    else ASSERT_TRUE(eventually([&] { return !h.worker->hasLocalConn(1); }, 10s));
    gate.state->release.fire();
    ASSERT_TRUE(eventually([&] { return echo.accepted() == (c.openAfter ? 2 : 1); }, 10s));
    if (c.closesFromWorker > 0) {
      ASSERT_TRUE(eventually([&] { return relayCount(*h.relay, msgClose, 1) == c.closesFromWorker; }, 10s));
    }
    // A ping round trip after the old dial has connected, so a stray close would show.
    h.relay->sendFrame(msgPing, 0, Bytes{9});
    ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgPing, 0, Bytes{9}); }, 10s));
    EXPECT_EQ(relayCount(*h.relay, msgClose, 1), c.closesFromWorker);
    EXPECT_EQ(h.worker->hasLocalConn(1), c.openAfter);
    EXPECT_EQ(relayCount(*h.relay, msgData, 1), 0u);  // the held bytes went with the old connection
    EXPECT_EQ(log.count("connect to local"), 0u);
    EXPECT_EQ(log.count("closed ("), 0u);
    EXPECT_FALSE(h.worker->done().fired());
  }
}

// Without flow control nothing bounds what the relay sends for a connection whose dial is
// still under way. Far more frames than the inbound queue holds arrive meanwhile: they are
// all held and delivered, and at the worker's byte bound the reader stops taking frames
// (the relay waits) instead of closing the connection.
TEST(TunnelRelay, ASlowLocalDialWithoutFlowControlLosesNothing) {
  struct Case {
    std::string name;
    std::int64_t bound;
    bool pauses;  // the frames sent exceed the bound
  };
  const std::vector<Case> cases = {
      {"within the bound", WorkerTiming{}.dialHeldBytes, false},
      {"past the bound: the reader waits", 16 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    GatedLookup gate;
    TcpService sink(TcpService::Mode::digestAfterEOF);
    WorkerTiming t;
    t.dialHeldBytes = c.bound;
    TunnelHarness h(CapabilityMode::halfCloseOnly, sink.port(), t, std::make_shared<LocalDialer>("slow.lan", gate.fn()));
    ASSERT_TRUE(h.waitForCapabilities(CapabilityMode::halfCloseOnly));
    ASSERT_FALSE(h.worker->flowControl());
    h.relay->sendFrame(msgNewConn, 1, {});
    ASSERT_TRUE(eventually([&] { return gate.state->calls.load() == 1; }, 10s));
    // 400 frames of 200 bytes, then the relay's end of stream.
    auto data = testing::patternBytes(80'000, 3);
    for (std::size_t off = 0; off < data.size(); off += 200)
      h.relay->sendFrame(msgData, 1, Bytes(data.begin() + off, data.begin() + off + 200));
    h.relay->sendFrame(msgHalfClose, 1, {});
    h.relay->sendFrame(msgPing, 0, Bytes{7});
    if (c.pauses) {
      ASSERT_TRUE(eventually([&] { return h.worker->readerPaused(); }, 10s));
      // It stopped within one frame of the bound, and reads nothing more: the ping behind
      // the data waits too.
      EXPECT_LE(h.worker->dialHeldBytes(), c.bound + 200 + Worker::kHeldFrameCost);
      EXPECT_LT(h.worker->bytesIn(), 80'000);
      EXPECT_FALSE(relayGotPayload(*h.relay, msgPing, 0, Bytes{7}));
    } else {
      // All of it read and held while the dial still waits.
      ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgPing, 0, Bytes{7}); }, 10s));
      EXPECT_EQ(h.worker->bytesIn(), 80'000);
      EXPECT_EQ(h.worker->dialHeldBytes(), 80'000 + 400 * Worker::kHeldFrameCost);
      EXPECT_FALSE(h.worker->readerPaused());
    }
    EXPECT_EQ(sink.accepted(), 0);
    EXPECT_TRUE(h.worker->hasLocalConn(1));

    gate.state->release.fire();
    // The service gets every byte, in order, and its answer comes back.
    const std::string expected = fmt::format("80000 {:x}", testing::fnv1a(data.data(), data.size()));
    EXPECT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgData, 1, text(expected)); }, 10s))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgPing, 0, Bytes{7}); }, 10s));
    EXPECT_TRUE(eventually([&] { return !h.worker->hasLocalConn(1); }, 10s));  // stream complete
    EXPECT_EQ(h.worker->dialHeldBytes(), 0);
    EXPECT_EQ(log.count("inbound queue full"), 0u);
    EXPECT_EQ(relayCount(*h.relay, msgClose, 1), 0u);
    EXPECT_FALSE(h.worker->done().fired());
  }
}

// Held data is given back to the bound however the connection ends, so a later dial holds
// as much again.
TEST(TunnelRelay, DataHeldForADialThatFailsIsGivenBack) {
  LogCapture log;
  GatedLookup gate;
  WorkerTiming t;
  t.dialHeldBytes = 16 * 1024;
  const int port = testing::unusedPort();
  TunnelHarness h(CapabilityMode::halfCloseOnly, port, t, std::make_shared<LocalDialer>("slow.lan", gate.fn()));
  ASSERT_TRUE(h.waitForCapabilities(CapabilityMode::halfCloseOnly));
  h.relay->sendFrame(msgNewConn, 1, {});
  ASSERT_TRUE(eventually([&] { return gate.state->calls.load() == 1; }, 10s));
  for (int i = 0; i < 200; ++i) h.relay->sendFrame(msgData, 1, Bytes(200, 0x41));
  ASSERT_TRUE(eventually([&] { return h.worker->readerPaused(); }, 10s));
  gate.state->release.fire();  // nothing listens on the port: the dial fails
  EXPECT_TRUE(log.waitFor(fmt::format(":{} failed: ", port), 10s)) << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(eventually([&] { return relayCount(*h.relay, msgClose, 1) == 1; }, 10s));
  // The reader takes the rest (dropped: the id is gone) and everything after it.
  h.relay->sendFrame(msgPing, 0, Bytes{8});
  ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgPing, 0, Bytes{8}); }, 10s));
  EXPECT_EQ(h.worker->bytesIn(), 200 * 200);
  EXPECT_EQ(h.worker->dialHeldBytes(), 0);
  EXPECT_FALSE(h.worker->readerPaused());
  EXPECT_FALSE(h.worker->done().fired());
}

// The bound is for connections still dialling: once the dial succeeds, what was held for it
// is that connection's own backlog, even while its local service takes none of it, and the
// paused reader goes on at once.
TEST(TunnelRelay, DataHeldForADialThatSucceedsLeavesTheBound) {
  LogCapture log;
  GatedLookup gate;
  TcpService stalled(TcpService::Mode::noRead, 0ms, 4096);
  WorkerTiming t;
  t.dialHeldBytes = 256 * 1024;  // more frames than one local write takes, more bytes than the socket
  t.localSendBuffer = 4096;
  t.localWriteDeadline = 60s;  // the stuck local write is not what this is about
  TunnelHarness h(CapabilityMode::halfCloseOnly, stalled.port(), t, std::make_shared<LocalDialer>("slow.lan", gate.fn()));
  ASSERT_TRUE(h.waitForCapabilities(CapabilityMode::halfCloseOnly));
  h.relay->sendFrame(msgNewConn, 1, {});
  ASSERT_TRUE(eventually([&] { return gate.state->calls.load() == 1; }, 10s));
  for (int i = 0; i < 200; ++i) h.relay->sendFrame(msgData, 1, Bytes(2000, 0x41));
  ASSERT_TRUE(eventually([&] { return h.worker->readerPaused(); }, 10s));
  gate.state->release.fire();
  ASSERT_TRUE(eventually([&] { return stalled.accepted() == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return h.worker->dialHeldBytes() == 0 && !h.worker->readerPaused(); }, 10s))
      << h.worker->dialHeldBytes();
  // The reader took the rest and what follows it.
  h.relay->sendFrame(msgPing, 0, Bytes{6});
  ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgPing, 0, Bytes{6}); }, 10s));
  EXPECT_EQ(h.worker->bytesIn(), 200 * 2000);
  EXPECT_TRUE(h.worker->hasLocalConn(1));  // only slow, not closed
  EXPECT_EQ(log.count("inbound queue full"), 0u);
  EXPECT_FALSE(h.worker->done().fired());
}

}  // namespace
}  // namespace vdft::tunnel
