// End to end through the simulated relay node with real local services, UDP: flows and
// their local sockets, backlogs and bursts, closed ports, idle flows, flows waiting for
// their target's lookup, and the flow limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>

#include <asio/post.hpp>

#include "support/tunnel_harness.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using sim::CapabilityMode;
using testing::GatedLookup;
using testing::LogCapture;
using testing::TunnelHarness;
using testing::eventually;
using testing::relayCount;
using testing::relayGot;
using testing::relayGotPayload;
using testing::text;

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
