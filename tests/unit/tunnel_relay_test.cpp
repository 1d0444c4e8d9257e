// End to end through the simulated relay node with real local services: HTTP with curl,
// bulk echo with and without flow control, half-close, slow and stalled local services,
// UDP flows, local dial failures and misbehaving relays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include <asio/post.hpp>

#include "support/tunnel_harness.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using sim::CapabilityMode;
using testing::LogCapture;
using testing::TcpService;
using testing::TunnelHarness;
using testing::eventually;

bool relayGot(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id) {
  for (auto& f : relay.received())
    if (f.type == type && f.connId == id) return true;
  return false;
}
std::size_t relayCount(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id) {
  std::size_t n = 0;
  for (auto& f : relay.received()) n += (f.type == type && f.connId == id) ? 1 : 0;
  return n;
}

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

TEST(TunnelRelay, UdpEchoOverSeveralFlows) {
  testing::UdpEcho echo;
  auto dialer = std::make_shared<LocalDialer>("127.0.0.1");
  TunnelHarness h(CapabilityMode::none, echo.port(), {}, dialer, "udp");
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = testing::connectUdp(h.cfg.controlHost, h.session.publicUdpPort);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      std::string msg = fmt::format("flow {} round {}", i, round);
      ASSERT_EQ(::send(clients[i], msg.data(), msg.size(), 0), ssize_t(msg.size()));
      char buf[100];
      ssize_t n = ::recv(clients[i], buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << msg;
      EXPECT_EQ(std::string(buf, n), msg);
    }
  }
  EXPECT_EQ(h.worker->udpSessionCount(), 3u);
  auto ports = echo.senderPorts();
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 3u);  // one local socket per flow
  for (int fd : clients) ::close(fd);
}

// A UDP socket on 127.0.0.1 on a port the system chooses, receiving with a 5 s time limit.
struct LoopbackUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  explicit LoopbackUdp(int receiveBuffer = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackUdp() { ::close(fd); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;
};

// Answers that piled up in a flow's local socket while the worker was busy, several read
// batches of them, all reach the relay, in order.
TEST(TunnelRelay, UdpBacklogLeftWhileTheWorkerWasBusyIsDrained) {
  LoopbackUdp local;
  ASSERT_NE(local.port, 0);
  const int service = local.fd;
  TunnelHarness h(CapabilityMode::none, local.port, {}, std::make_shared<LocalDialer>("127.0.0.1"), "udp");

  h.relay->sendFrame(msgUDPData, 7, Bytes{'h', 'i'});
  char buf[64];
  sockaddr_in flow{};
  socklen_t len = sizeof flow;
  ASSERT_EQ(::recvfrom(service, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&flow), &len), 2);

  // Hold the worker's strand while the service answers with a burst of several read batches
  // (and less than the flow's socket and the queue towards the relay hold).
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  asio::post(h.worker->executor(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  constexpr std::size_t kSent = 200;
  for (std::size_t i = 0; i < kSent; ++i) {
    std::string d = "answer " + std::to_string(i);
    ASSERT_EQ(::sendto(service, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&flow), len), ssize_t(d.size()));
  }
  release.set_value();

  EXPECT_TRUE(eventually([&] { return relayCount(*h.relay, msgUDPData, 7) == kSent; }, 10s))
      << "relayed " << relayCount(*h.relay, msgUDPData, 7) << ", dropped " << h.worker->udpDropped();
  std::vector<std::string> got;
  for (auto& f : h.relay->received())
    if (f.type == msgUDPData && f.connId == 7) got.emplace_back(f.payload.begin(), f.payload.end());
  ASSERT_EQ(got.size(), kSent);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_EQ(got[i], "answer " + std::to_string(i));
  EXPECT_EQ(h.worker->udpDropped(), 0u);
}

// Runs of datagrams for two flows, sent by the relay in one burst, reach the local service
// complete, each from its flow's own socket and in order.
TEST(TunnelRelay, UdpBurstsForSeveralFlowsArriveInOrder) {
  LoopbackUdp local(8 << 20);
  ASSERT_NE(local.port, 0);
  const int service = local.fd;
  TunnelHarness h(CapabilityMode::none, local.port, {}, std::make_shared<LocalDialer>("127.0.0.1"), "udp");

  // Runs longer than one send batch, switching flows between runs and once after every datagram.
  std::vector<std::pair<std::uint32_t, std::string>> sent;
  int next[3] = {0, 0, 0};
  auto add = [&](std::uint32_t flow, int count) {
    for (int i = 0; i < count; ++i) sent.emplace_back(flow, fmt::format("flow {} #{}", flow, next[flow]++));
  };
  add(1, 100);
  add(2, 70);
  for (int i = 0; i < 10; ++i) add(1 + i % 2, 1);
  add(1, 30);
  // One write, so the worker reads the runs together.
  Bytes burst;
  for (auto& [flow, d] : sent) {
    Bytes frame = encodeFrame(msgUDPData, flow, d);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  h.relay->sendRaw(burst);

  std::map<int, std::vector<std::string>> bySource;
  char buf[128];
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(service, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_GT(n, 0) << "received " << i << " of " << sent.size() << ", dropped " << h.worker->udpDropped();
    bySource[ntohs(from.sin_port)].emplace_back(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(bySource.size(), 2u);  // one local socket per flow
  for (auto& [port, got] : bySource) {
    ASSERT_FALSE(got.empty());
    std::uint32_t flow = got.front().starts_with("flow 1 ") ? 1 : 2;
    std::vector<std::string> want;
    for (auto& [f, d] : sent)
      if (f == flow) want.push_back(d);
    EXPECT_EQ(got, want) << "flow " << flow;
  }
  EXPECT_EQ(h.worker->udpDropped(), 0u);
}

// Towards a port nobody listens on, every datagram is counted as lost once and the flow stays.
TEST(TunnelRelay, UdpDatagramsToAClosedPortAreEachCountedOnce) {
  int port = LoopbackUdp().port;  // closed again at once
  ASSERT_NE(port, 0);
  TunnelHarness h(CapabilityMode::none, port, {}, std::make_shared<LocalDialer>("127.0.0.1"), "udp");
  constexpr std::uint64_t kSent = 40;
  for (std::uint64_t i = 0; i < kSent; ++i) {
    std::string d = "lost " + std::to_string(i);
    h.relay->sendFrame(msgUDPData, 3, Bytes(d.begin(), d.end()));
  }
  EXPECT_TRUE(eventually([&] { return h.worker->drops().count(DropReason::localRefused) == kSent; }, 10s))
      << "counted " << h.worker->drops().count(DropReason::localRefused);
  EXPECT_EQ(h.worker->udpDropped(), kSent);
  EXPECT_TRUE(h.worker->hasUDPSession(3));
}

TEST(TunnelRelay, SilentUdpFlowIsTornDownAndRecreated) {
  LogCapture log;
  testing::UdpEcho silent(false);
  WorkerTiming t;
  t.udpIdle = 150ms;
  TunnelHarness h(CapabilityMode::none, silent.port(), t, std::make_shared<LocalDialer>("127.0.0.1"), "udp");
  h.relay->sendFrame(msgUDPData, 11, Bytes(4, 1));
  h.relay->sendFrame(msgUDPData, 11, Bytes(4, 2));
  ASSERT_TRUE(eventually([&] { return silent.received() == 2; }, 5s));
  EXPECT_EQ(h.worker->udpSessionCount(), 1u);  // two datagrams, one session
  ASSERT_TRUE(eventually([&] { return h.worker->udpSessionCount() == 0; }, 5s));
  h.relay->sendFrame(msgUDPData, 11, Bytes(4, 3));
  ASSERT_TRUE(eventually([&] { return silent.received() == 3; }, 5s));
  auto ports = silent.senderPorts();
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[0], ports[2]);
  EXPECT_EQ(log.count("UDP session"), 0u);  // idle teardown is silent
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


// A local-host name lookup whose first call waits until the test releases it; later calls
// answer 127.0.0.1 at once. The state is shared with the lookups, so one still waiting when
// the test ends never touches a destroyed object.
struct GatedLookup {
  struct State {
    Signal release;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  ~GatedLookup() { state->release.fire(); }
  LookupFn fn() const {
    return [st = state](const std::string&) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
      auto keep = st;
      if (keep->calls.fetch_add(1) == 0) co_await waitAny(&keep->release);
      co_return std::vector{asio::ip::make_address("127.0.0.1")};
    };
  }
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool relayGotPayload(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id, const Bytes& payload) {
  for (auto& f : relay.received())
    if (f.type == type && f.connId == id && f.payload == payload) return true;
  return false;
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

TEST(TunnelRelay, UdpFlowAwaitingItsLookupHoldsUpNoOtherFlow) {
  GatedLookup gate;
  testing::UdpEcho echo;
  TunnelHarness h(CapabilityMode::none, echo.port(), {}, std::make_shared<LocalDialer>("slow.lan", gate.fn()), "udp");
  h.relay->sendFrame(msgUDPData, 1, text("first"));
  ASSERT_TRUE(eventually([&] { return gate.state->calls.load() == 1; }, 10s));
  h.relay->sendFrame(msgUDPData, 1, text("second"));
  h.relay->sendFrame(msgUDPData, 2, text("other flow"));
  ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgUDPData, 2, text("other flow")); }, 10s));
  EXPECT_EQ(echo.received(), 1);
  EXPECT_FALSE(relayGot(*h.relay, msgUDPData, 1));

  // Released: flow 1's held datagrams go out in their order.
  gate.state->release.fire();
  ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgUDPData, 1, text("second")); }, 10s));
  std::vector<Bytes> flow1;
  for (auto& f : h.relay->received())
    if (f.type == msgUDPData && f.connId == 1) flow1.push_back(f.payload);
  EXPECT_EQ(flow1, (std::vector<Bytes>{text("first"), text("second")}));
  EXPECT_EQ(echo.received(), 3);
  EXPECT_EQ(h.worker->udpSessionCount(), 2u);
}

TEST(TunnelRelay, DatagramsHeldForALookupAreBounded) {
  struct Case {
    std::string name;
    std::size_t perFlow;
    std::int64_t bytes;
    std::vector<std::string> delivered;
  };
  std::vector<Case> cases = {
      {"per flow: the oldest go", 3, 1 << 20, {"a3", "a4", "a5"}},
      {"in bytes: the newest go", 64, 5, {"a1", "a2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedLookup gate;
    testing::UdpEcho echo;
    WorkerTiming t;
    t.udpAwaitingPerFlow = c.perFlow;
    t.udpAwaitingBytes = c.bytes;
    TunnelHarness h(CapabilityMode::none, echo.port(), t, std::make_shared<LocalDialer>("slow.lan", gate.fn()), "udp");
    for (int i = 1; i <= 5; ++i) h.relay->sendFrame(msgUDPData, 1, text("a" + std::to_string(i)));
    // The ping is answered after the reader has taken all five datagrams.
    h.relay->sendFrame(msgPing, 0, Bytes{1});
    ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgPing, 0, Bytes{1}); }, 10s));
    ASSERT_EQ(gate.state->calls.load(), 1);
    gate.state->release.fire();
    ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgUDPData, 1, text(c.delivered.back())); }, 10s));
    // A last datagram through the same flow comes back after anything still on its way.
    h.relay->sendFrame(msgUDPData, 1, text("end"));
    ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgUDPData, 1, text("end")); }, 10s));
    std::vector<std::string> got;
    for (auto& f : h.relay->received())
      if (f.type == msgUDPData && f.connId == 1) got.emplace_back(f.payload.begin(), f.payload.end());
    auto want = c.delivered;
    want.push_back("end");
    EXPECT_EQ(got, want);
  }
}

TEST(TunnelRelay, UdpFlowForwardsOnlyItsTargetsDatagrams) {
  testing::UdpEcho echo;
  TunnelHarness h(CapabilityMode::none, echo.port(), {}, std::make_shared<LocalDialer>("127.0.0.1"), "udp");
  h.relay->sendFrame(msgUDPData, 5, text("one"));
  ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgUDPData, 5, text("one")); }, 10s));
  int flowPort = echo.senderPorts().at(0);

  // Strangers on this machine write to the flow's local socket, from the target's own
  // address and from another one.
  for (const char* source : {"127.0.0.1", "127.0.0.9"}) {
    SCOPED_TRACE(source);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(flowPort));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd, "intruder", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }
  // The target's next answer arrives after the strangers' datagrams; only answers get through.
  h.relay->sendFrame(msgUDPData, 5, text("two"));
  ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgUDPData, 5, text("two")); }, 10s));
  EXPECT_FALSE(relayGotPayload(*h.relay, msgUDPData, 5, text("intruder")));
  EXPECT_EQ(relayCount(*h.relay, msgUDPData, 5), 2u);
  EXPECT_EQ(h.worker->bytesOut(), 6);
}

TEST(TunnelRelay, UdpFlowLimitRefusesNewFlows) {
  LogCapture log;
  testing::UdpEcho echo;
  WorkerTiming t;
  t.maxUdpFlows = 3;
  TunnelHarness h(CapabilityMode::none, echo.port(), t, std::make_shared<LocalDialer>("127.0.0.1"), "udp");
  for (std::uint32_t id = 1; id <= 3; ++id) h.relay->sendFrame(msgUDPData, id, text("hello"));
  ASSERT_TRUE(eventually([&] { return relayCount(*h.relay, msgUDPData, 3) == 1; }, 10s));
  h.relay->sendFrame(msgUDPData, 4, text("four"));
  h.relay->sendFrame(msgUDPData, 5, text("five"));
  h.relay->sendFrame(msgUDPData, 1, text("again"));  // read after 4 and 5: an open flow still works
  ASSERT_TRUE(eventually([&] { return relayGotPayload(*h.relay, msgUDPData, 1, text("again")); }, 10s));
  std::string prefix = "[3f9a2c1e UDP :" + std::to_string(echo.port()) + "->:30000] ";
  EXPECT_EQ(log.count(prefix + "UDP session #4 refused: limit of 3 flows reached"), 1u);
  EXPECT_EQ(log.count("refused"), 1u);  // one line for the whole episode
  EXPECT_EQ(h.worker->udpSessionCount(), 3u);
  EXPECT_FALSE(h.worker->hasUDPSession(4));
  EXPECT_FALSE(h.worker->hasUDPSession(5));
  EXPECT_EQ(echo.received(), 4);
  EXPECT_EQ(h.worker->bytesIn(), 3 * 5 + 4 + 4 + 5);  // refused datagrams are still counted
}

}  // namespace
}  // namespace vdft::tunnel
