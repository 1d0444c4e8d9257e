#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "daemon/runner.hpp"
#include "sim/relay_node.hpp"
#include "support/api_sim.hpp"
#include "support/dns_fixture.hpp"
#include "support/tunnel_fixtures.hpp"

using namespace std::chrono_literals;

namespace vdft::daemon {
namespace {

using testing::eventually;

// Collects a runner's lines.
class Lines {
 public:
  RunnerLogFn fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto v = all();
    return std::find(v.begin(), v.end(), line) != v.end();
  }
  std::size_t countPrefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : all()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Event {
  std::string label, kind, detail;
  bool operator==(const Event&) const = default;
};

class RecordingNotifier : public Notifier {
 public:
  void emit(const std::string& label, const std::string& kind, const std::string& detail) override {
    std::lock_guard lock(mu_);
    events_.push_back({label, kind, detail});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

std::unique_ptr<sim::RelayNode> startRelay(const std::string& address, std::chrono::milliseconds ping = {},
                                           sim::CapabilityMode mode = sim::CapabilityMode::both) {
  sim::RelayOptions opts;
  opts.address = address;
  opts.pingInterval = ping;
  opts.capabilities = mode;
  auto relay = std::make_unique<sim::RelayNode>(opts);
  auto st = relay->start();
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return relay;
}

// Back-off seconds become milliseconds.
RunnerTiming fastTiming() {
  RunnerTiming t;
  t.backoffSecond = 1ms;
  t.worker.connectTimeout = 2000ms;
  return t;
}

ConnectionSpec specFor(const std::string& host, int localPort, const std::string& extraPortID = "") {
  ConnectionSpec s;
  s.label = "Survival";
  s.protocol = "tcp";
  s.localPort = localPort;
  s.remotePort = 41000;
  s.config.tunnelID = "3f9a2c1e-runner";
  s.config.protocol = "tcp";
  s.config.localPort = localPort;
  s.config.remotePort = 41000;
  s.config.controlHost = host;
  s.config.controlToken = "tok";
  s.config.extraPortID = extraPortID;
  s.config.dialer = std::make_shared<tunnel::LocalDialer>("127.0.0.1");
  return s;
}

// The client's answers to the relay's own pings (one-byte payloads) on one control connection.
std::size_t pingAnswers(const std::vector<sim::ReceivedFrame>& frames, std::uint64_t session) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const sim::ReceivedFrame& f) {
    return f.session == session && f.type == tunnel::msgPing && f.length == 1;
  }));
}

// The relay-liveness timing of a 1:300 scale: a 5 s floor is 17 ms, no cap, and the
// watchdog looks often enough to see it.
RunnerTiming scaledLiveness() {
  RunnerTiming t = fastTiming();
  t.worker.watchdogPeriod = 5ms;
  t.worker.liveness.silenceFloor = 17ms;
  t.worker.liveness.silenceCap.reset();
  return t;
}

// Sends bytes through the relay's public port and waits for the echo.
void roundTrip(const sim::RelayNode& relay, const std::string& tunnelId, std::size_t n) {
  auto session = relay.waitForSession(tunnelId, 5s);
  ASSERT_TRUE(session);
  int fd = testing::connectTcp(relay.options().address, session->publicTcpPort, 5s);
  ASSERT_GE(fd, 0);
  auto data = testing::patternBytes(n, 7);
  ASSERT_TRUE(testing::sendAll(fd, data.data(), data.size()));
  std::vector<std::uint8_t> back(n);
  EXPECT_TRUE(testing::readExactly(fd, back.data(), n));
  EXPECT_EQ(back, data);
  ::close(fd);
}

TEST(TunnelRunner, ReconnectsAfterTheRelayDropsItAndKeepsCountingBytes) {
  for (bool extra : {false, true}) {
    SCOPED_TRACE(extra ? "extra port" : "main connection");
    testing::TcpService echo(testing::TcpService::Mode::echo);
    auto relay = startRelay(testing::nextLoopbackAddress());
    Lines lines;
    auto notifier = std::make_shared<RecordingNotifier>();
    auto spec = specFor(relay->options().address, echo.port(), extra ? "ex-1" : "");
    TunnelRunner runner(spec, reconnectPolicyFor({"free"}), lines.fn(), nullptr, notifier, fastTiming());
    EXPECT_EQ(runner.state(), kRunnerStarting);
    EXPECT_EQ(runner.tag(), "Survival TCP");
    EXPECT_EQ(runner.remotePort(), 41000);

    ASSERT_TRUE(runner.start());
    EXPECT_EQ(runner.state(), kRunnerConnected);
    EXPECT_TRUE(lines.has("[Survival TCP] connected"));
    roundTrip(*relay, spec.config.tunnelID, 1000);
    ASSERT_TRUE(eventually([&] { return runner.bytesIn() >= 1000 && runner.bytesOut() >= 1000; }, 5s));
    const auto inBefore = runner.bytesIn();
    const auto outBefore = runner.bytesOut();

    relay->dropControl();
    ASSERT_TRUE(eventually([&] { return runner.reconnects() == 1 && runner.state() == kRunnerConnected; }, 10s));
    EXPECT_TRUE(lines.has("[Survival TCP] connection lost. Reconnect 1/3 in 3s..."));
    EXPECT_TRUE(lines.has("[Survival TCP] reconnected."));
    // Bytes of the ended worker are carried over.
    EXPECT_GE(runner.bytesIn(), inBefore);
    EXPECT_GE(runner.bytesOut(), outBefore);
    roundTrip(*relay, spec.config.tunnelID, 500);
    ASSERT_TRUE(eventually([&] { return runner.bytesIn() >= inBefore + 500; }, 5s));

    if (extra) {
      EXPECT_TRUE(notifier->events().empty());
    } else {
      EXPECT_EQ(notifier->events(),
                (std::vector<Event>{{"Survival", "reconnected", "back online on " + relay->options().address}}));
    }

    runner.stop();
    ASSERT_TRUE(runner.done().waitFor(5s));
    EXPECT_EQ(runner.state(), kRunnerStopped);
    EXPECT_TRUE(eventually([&] { return relay->openControlConnections() == 0; }, 5s));
  }
}

TEST(TunnelRunner, FollowsATunnelMovedToAnotherNode) {
  test::SimService service(false);
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto nodeA = startRelay(testing::nextLoopbackAddress());
  auto nodeB = startRelay(testing::nextLoopbackAddress());
  std::string id = service.addTunnel("Survival", echo.port());
  ASSERT_TRUE(service.state->moveTunnel(id, nodeA->options().address));
  auto record = service.state->tunnel(id);
  ASSERT_TRUE(record);
  auto planned = specsForTunnel(nullptr, record->record);
  ASSERT_TRUE(planned) << planned.error().message();
  const auto& specs = *planned;
  ASSERT_EQ(specs.size(), 1u);

  Lines lines;
  auto notifier = std::make_shared<RecordingNotifier>();
  TunnelRunner runner(specs[0], reconnectPolicyFor({"pro"}), lines.fn(), makeEndpointResolver(service.client()),
                      notifier, fastTiming());
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(nodeA->waitForSession(id, 5s));

  ASSERT_TRUE(service.state->moveTunnel(id, nodeB->options().address));
  nodeA->stop();
  ASSERT_TRUE(eventually([&] { return runner.reconnects() == 1; }, 10s));
  const std::string b = nodeB->options().address;
  EXPECT_TRUE(lines.has("[Survival TCP] connection lost. Reconnect 1/15 in 1s..."));
  EXPECT_TRUE(lines.has("[Survival TCP] endpoint moved \xe2\x80\x94 reconnecting to new node " + b));
  EXPECT_TRUE(lines.has("[Survival TCP] reconnected."));
  ASSERT_TRUE(nodeB->waitForSession(id, 5s));
  roundTrip(*nodeB, id, 100);
  EXPECT_EQ(notifier->events(), (std::vector<Event>{{"Survival", "failover", "moved to node " + b},
                                                     {"Survival", "reconnected", "back online on " + b}}));
  runner.stop();
  EXPECT_TRUE(runner.done().waitFor(5s));
}

// The endpoint refresh before a reconnect asks the service; a service that holds the request
// does not hold a stop of the tunnel (the client's own time limit here is two minutes).
TEST(TunnelRunner, AStopEndsAnEndpointRefreshTheServiceHolds) {
  test::SimService service(false);
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto node = startRelay(testing::nextLoopbackAddress());
  std::string id = service.addTunnel("Survival", echo.port());
  ASSERT_TRUE(service.state->moveTunnel(id, node->options().address));
  auto record = service.state->tunnel(id);
  ASSERT_TRUE(record);
  auto planned = specsForTunnel(nullptr, record->record);
  ASSERT_TRUE(planned) << planned.error().message();

  api::ClientOptions o = service.options();
  o.timing.requestTimeout = 120s;
  o.timing.transport.responseHeaders = 120s;
  auto client = api::Client::New(service.primaryUrl(), "", service.token, o);
  client->SetDeviceID(service.deviceId);
  sim::Fault hold;
  hold.pathPrefix = "/api/agent/tunnel/";
  hold.kind = sim::FaultKind::Hold;
  hold.delay = 120s;
  service.state->addFault(hold);

  Lines lines;
  TunnelRunner runner((*planned)[0], reconnectPolicyFor({"pro"}), lines.fn(), makeEndpointResolver(client),
                      std::make_shared<RecordingNotifier>(), fastTiming());
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(node->waitForSession(id, 5s));
  node->dropControl();
  ASSERT_TRUE(eventually([&] { return service.state->heldRequests() == 1; }, 10s));
  runner.stop();
  EXPECT_TRUE(runner.done().waitFor(30s));  // far below the request's own limit
  EXPECT_EQ(runner.state(), kRunnerStopped);
  EXPECT_EQ(lines.countPrefix("[Survival TCP] reconnect failed"), 0u) << ::testing::PrintToString(lines.all());
  EXPECT_EQ(lines.countPrefix("[Survival TCP] reconnected."), 0u);
  service.state->releaseHeld();
}

TEST(TunnelRunner, TokenOnlyChangeReconnectsWithTheNewTokenAndNoMove) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress());
  Lines lines;
  auto notifier = std::make_shared<RecordingNotifier>();
  int calls = 0;
  EndpointResolver rotateToken = [&calls](const tunnel::Config& cfg) {
    ++calls;
    tunnel::Config next = cfg;
    next.controlToken = "lease-token";
    return EndpointUpdate{next, next.controlToken != cfg.controlToken};
  };
  TunnelRunner runner(specFor(relay->options().address, echo.port()), reconnectPolicyFor({}), lines.fn(),
                      rotateToken, notifier, fastTiming());
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(relay->waitForSession("3f9a2c1e-runner", 5s));
  relay->dropControl();
  ASSERT_TRUE(eventually([&] { return runner.reconnects() == 1; }, 10s));
  // Same node, same port: nothing moved, so neither the log nor a notification says so.
  EXPECT_EQ(lines.countPrefix("[Survival TCP] endpoint moved"), 0u);
  EXPECT_TRUE(lines.has("[Survival TCP] reconnected."));
  EXPECT_EQ(notifier->events(), (std::vector<Event>{{"Survival", "reconnected", "back online on " +
                                                                                   relay->options().address}}));
  // The new worker said hello with the new token.
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : relay->sessions()) {
      if (s.open && s.hello.controlToken == "lease-token") return true;
    }
    return false;
  }, 5s));
  EXPECT_EQ(calls, 1);
}

TEST(TunnelRunner, RunningOutOfAttemptsEndsInFailure) {
  struct Case { std::string plan; int attempts; std::string last; };
  for (const auto& c : std::vector<Case>{
           {"free", 3,
            "[Survival TCP] connection lost after 3 reconnect attempts. Upgrade to PRO for up to 15 reconnect "
            "attempts with longer recovery."},
           {"team", 15, "[Survival TCP] connection lost after 15 reconnect attempts."},
       }) {
    SCOPED_TRACE(c.plan);
    testing::TcpService echo(testing::TcpService::Mode::echo);
    auto relay = startRelay(testing::nextLoopbackAddress());
    Lines lines;
    auto notifier = std::make_shared<RecordingNotifier>();
    TunnelRunner runner(specFor(relay->options().address, echo.port()), reconnectPolicyFor({c.plan}), lines.fn(),
                        nullptr, notifier, fastTiming());
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(relay->waitForSession("3f9a2c1e-runner", 5s));
    relay->stop();  // nothing answers on the node any more

    ASSERT_TRUE(runner.done().waitFor(20s));
    EXPECT_EQ(runner.state(), kRunnerFailed);
    EXPECT_FALSE(runner.active());
    EXPECT_EQ(runner.reconnects(), 0);
    EXPECT_EQ(lines.countPrefix("[Survival TCP] reconnect failed: "), static_cast<std::size_t>(c.attempts));
    EXPECT_EQ(lines.countPrefix("[Survival TCP] connection lost. Reconnect "), static_cast<std::size_t>(c.attempts));
    EXPECT_TRUE(lines.has(fmt::format("[Survival TCP] connection lost. Reconnect {}/{} in {}...", c.attempts,
                                      c.attempts, c.attempts == 3 ? "9s" : "1m0s")));
    auto all = lines.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), c.last);
    EXPECT_EQ(notifier->events(),
              (std::vector<Event>{{"Survival", "down", "connection lost after reconnect attempts"}}));
    // Stopping a failed runner with a (dead) worker leaves it failed.
    runner.stop();
    EXPECT_EQ(runner.state(), kRunnerFailed);
  }
}

TEST(TunnelRunner, FailedFirstStartAndStopsOutsideARun) {
  // Nothing listens on this node: the first start fails and no monitor runs.
  Lines lines;
  TunnelRunner failing(specFor(testing::nextLoopbackAddress(), 1), reconnectPolicyFor({}), lines.fn(), nullptr,
                       nullptr, fastTiming());
  auto st = failing.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(failing.state(), kRunnerFailed);
  EXPECT_TRUE(failing.done().fired());
  EXPECT_FALSE(lines.has("[Survival TCP] connected"));
  failing.stop();
  EXPECT_EQ(failing.state(), kRunnerStopped);

  // Stopped before it ever started: final at once, and a later start connects nothing.
  auto relay = startRelay(testing::nextLoopbackAddress());
  TunnelRunner idle(specFor(relay->options().address, 1), reconnectPolicyFor({}), nullptr, nullptr, nullptr,
                    fastTiming());
  idle.stop();
  idle.stop();
  EXPECT_EQ(idle.state(), kRunnerStopped);
  EXPECT_TRUE(idle.done().fired());
  EXPECT_TRUE(idle.start());
  EXPECT_FALSE(relay->waitForSession("3f9a2c1e-runner", 100ms));
  EXPECT_EQ(idle.state(), kRunnerStopped);
}

TEST(TunnelRunner, StopRacingAReconnectLeavesNoWorkerBehind) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress());
  // Stops land before, during and after the back-off wait and the reconnect itself.
  for (std::chrono::microseconds pause : {0us, 500us, 2000us, 3000us, 4000us, 6000us, 10000us, 30000us}) {
    SCOPED_TRACE(pause.count());
    Lines lines;
    auto runner = std::make_unique<TunnelRunner>(specFor(relay->options().address, echo.port()),
                                                 reconnectPolicyFor({}), lines.fn(), nullptr, nullptr, fastTiming());
    ASSERT_TRUE(runner->start());
    ASSERT_TRUE(eventually([&] { return relay->openControlConnections() == 1; }, 5s));
    relay->dropControl();
    std::this_thread::sleep_for(pause);
    runner->stop();
    ASSERT_TRUE(runner->done().waitFor(5s));
    EXPECT_EQ(runner->state(), kRunnerStopped);
    // No worker is left: the node loses every control connection and gets no new one.
    ASSERT_TRUE(eventually([&] { return relay->openControlConnections() == 0; }, 5s));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(relay->openControlConnections(), 0u);
    runner.reset();  // joins the monitor
  }
}

// A control host the name server never answers: the runner's stop ends the wait at once,
// whether it comes during the first start or during a reconnect.
TEST(TunnelRunner, AStopEndsAStartOrAReconnectWaitingOnTheNameServer) {
  testing::FakeNameServer dns;
  dns.silence("black.test");
  dns.silence("moved-black.test");
  auto lookup = tunnel::lookupThrough(dns.resolver());
  RunnerTiming patient = fastTiming();
  patient.worker.connectTimeout = 60s;  // within the safety nets below, only the stop ends a wait

  ConnectionSpec blocked = specFor("black.test", 1);
  blocked.config.controlLookup = lookup;
  Lines first;
  TunnelRunner starting(blocked, reconnectPolicyFor({}), first.fn(), nullptr, nullptr, patient);
  auto started = std::async(std::launch::async, [&] { return starting.start(); });
  ASSERT_TRUE(dns.waitAsked("black.test", 10s));
  starting.stop();
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(starting.done().fired());
  EXPECT_EQ(starting.state(), kRunnerStopped);

  // Connected first; after the relay drops it the endpoint points at the unanswered name.
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress());
  ConnectionSpec spec = specFor(relay->options().address, echo.port());
  spec.config.controlLookup = lookup;
  EndpointResolver moved = [](const tunnel::Config& c) {
    tunnel::Config next = c;
    // Not the name above, whose query is still in flight: a lookup of it would join that
    // query without asking the server again.
    next.controlHost = "moved-black.test";
    return EndpointUpdate{next, true};
  };
  Lines lines;
  TunnelRunner runner(spec, reconnectPolicyFor({"pro"}), lines.fn(), moved, nullptr, patient);
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(eventually([&] { return relay->openControlConnections() == 1; }, 5s));
  relay->dropControl();
  ASSERT_TRUE(dns.waitAsked("moved-black.test", 10s));
  EXPECT_EQ(runner.state(), kRunnerReconnecting);
  runner.stop();
  ASSERT_TRUE(runner.done().waitFor(20s));
  EXPECT_EQ(runner.state(), kRunnerStopped);
  EXPECT_EQ(lines.countPrefix("[Survival TCP] reconnect failed"), 0u);  // a stop is not a failure
  EXPECT_FALSE(lines.has("[Survival TCP] reconnected."));
}

TEST(TunnelRunner, AFrozenRelayIsLostAndReconnectsCountOnlyOnceItAnswers) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress(), 30ms);
  Lines lines;
  auto notifier = std::make_shared<RecordingNotifier>();
  // The production rule, scaled: three intervals but at least the floor, no cap.
  RunnerTiming t = scaledLiveness();
  t.backoffSecond = 10ms;  // PRO back-off: 10, 40, 90 ms ... in all far longer than the test needs
  t.worker.liveness.silenceFloor = 300ms;
  auto spec = specFor(relay->options().address, echo.port());
  auto rhythms = std::make_shared<tunnel::RelayRhythms>();
  TunnelRunner runner(spec, reconnectPolicyFor({"pro"}), lines.fn(), nullptr, notifier, t, rhythms);
  ASSERT_TRUE(runner.start());
  roundTrip(*relay, spec.config.tunnelID, 100);
  // The relay's pings reach the worker (the client echoes each one back).
  ASSERT_TRUE(relay->waitForFrames([](auto& fs) {
    return std::count_if(fs.begin(), fs.end(), [](auto& f) { return f.type == tunnel::msgPing && f.length == 1; }) >= 3;
  }, 5s));

  relay->freeze(true);
  // Lost, then reconnected onto the frozen node: its kernel takes the connect and the hello,
  // but the relay never shows itself, so the attempt fails and the runner keeps reconnecting.
  ASSERT_TRUE(eventually([&] { return lines.countPrefix("[Survival TCP] reconnect failed: control connection lost: relay silent for ") >= 1; }, 10s));
  EXPECT_EQ(runner.state(), kRunnerReconnecting);
  EXPECT_TRUE(lines.has("[Survival TCP] connection lost. Reconnect 1/15 in 1s..."));
  EXPECT_FALSE(lines.has("[Survival TCP] reconnected."));
  EXPECT_EQ(runner.reconnects(), 0);
  // Whatever the attempts left for the next ones, it never builds on itself: no allowance is
  // beyond the limit of the relay's measured interval.
  const auto known = rhythms->known(relay->options().address, 9000);
  EXPECT_LE(known.allowance, tunnel::silenceLimit({known.interval}, t.worker.liveness));

  relay->freeze(false);
  ASSERT_TRUE(eventually([&] { return runner.state() == kRunnerConnected; }, 10s));
  EXPECT_TRUE(lines.has("[Survival TCP] reconnected."));
  EXPECT_EQ(runner.reconnects(), 1);
  auto events = notifier->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"Survival", "reconnected", "back online on " + spec.config.controlHost}));
  ASSERT_TRUE(eventually([&] {
    auto s = relay->waitForSession(spec.config.tunnelID, 1s);
    return s && s->serial == relay->sessions().back().serial;
  }, 5s));
  roundTrip(*relay, spec.config.tunnelID, 100);
  runner.stop();
  ASSERT_TRUE(runner.done().waitFor(5s));
}

// A relay pinging every 60 s (200 ms here), far slower than the 45 s the silence limit was
// once capped at: an idle tunnel stays on its first connection through many intervals.
TEST(TunnelRunner, ARelayPingingSlowlyKeepsAnIdleTunnelUp) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress(), 200ms);
  Lines lines;
  auto rhythms = std::make_shared<tunnel::RelayRhythms>();
  TunnelRunner runner(specFor(relay->options().address, echo.port()), reconnectPolicyFor({"pro"}), lines.fn(),
                      nullptr, nullptr, scaledLiveness(), rhythms);
  ASSERT_TRUE(runner.start());
  auto first = relay->waitForSession("3f9a2c1e-runner", 5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(relay->waitForFrames([&](auto& fs) { return pingAnswers(fs, first->serial) >= 8; }, 20s))
      << ::testing::PrintToString(lines.all());
  EXPECT_EQ(runner.state(), kRunnerConnected);
  EXPECT_EQ(runner.reconnects(), 0);
  EXPECT_EQ(lines.countPrefix("[Survival TCP] connection lost"), 0u);
  EXPECT_EQ(relay->sessions().size(), 1u);
  // What the connection saw of the relay's rhythm is kept for the endpoint.
  EXPECT_GE(rhythms->known(relay->options().address, 9000).interval, 150ms);
  runner.stop();
  ASSERT_TRUE(runner.done().waitFor(5s));
}

// The relay was believed to ping every 15 s (50 ms) and now pings every 60 s (200 ms): a
// connection may end after three of the believed intervals, and the next one allows three
// times that silence, time enough to measure the new interval. From then on the relay's
// pings keep the connection up.
TEST(TunnelRunner, ASilenceThatEndedAConnectionNeverEndsTheNextOne) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress(), 200ms);
  Lines lines;
  auto rhythms = std::make_shared<tunnel::RelayRhythms>();
  const std::string host = relay->options().address;
  rhythms->endpoint(host, 9000)->measured(50ms);
  TunnelRunner runner(specFor(host, echo.port()), reconnectPolicyFor({"pro"}), lines.fn(), nullptr, nullptr,
                      scaledLiveness(), rhythms);
  testing::LogCapture log;
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(eventually([&] { return rhythms->known(host, 9000).interval >= 150ms; }, 20s))
      << ::testing::PrintToString(lines.all());
  // Learned: whatever ended before, the relay's pings now keep the connection it is on.
  ASSERT_TRUE(eventually([&] { return runner.state() == kRunnerConnected; }, 10s));
  const std::size_t silent = log.count("control connection lost: relay silent for ");
  const auto sessions = relay->sessions();
  ASSERT_FALSE(sessions.empty());
  const auto current = sessions.back().serial;
  ASSERT_TRUE(relay->waitForFrames([&](auto& fs) { return pingAnswers(fs, current) >= 6; }, 20s))
      << ::testing::PrintToString(lines.all());
  EXPECT_EQ(runner.state(), kRunnerConnected);
  EXPECT_EQ(log.count("control connection lost: relay silent for "), silent);
  EXPECT_EQ(relay->sessions().size(), sessions.size());
  runner.stop();
  ASSERT_TRUE(runner.done().waitFor(5s));
}

// An earlier session to the same relay learned its rhythm; the relay is frozen when the
// next session connects. Its kernel takes the connect and the hello, so the start succeeds,
// but the silence rule finds it as it would on any later connection.
TEST(TunnelRunner, ARelayFrozenAtTheFirstConnectIsFoundOnceItsRhythmIsKnown) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress(), 30ms);
  auto rhythms = std::make_shared<tunnel::RelayRhythms>();
  RunnerTiming t = scaledLiveness();
  t.worker.liveness.silenceFloor = 100ms;
  auto spec = specFor(relay->options().address, echo.port());
  {
    TunnelRunner earlier(spec, reconnectPolicyFor({"pro"}), nullptr, nullptr, nullptr, t, rhythms);
    ASSERT_TRUE(earlier.start());
    auto s = relay->waitForSession(spec.config.tunnelID, 5s);
    ASSERT_TRUE(s);
    ASSERT_TRUE(relay->waitForFrames([&](auto& fs) { return pingAnswers(fs, s->serial) >= 3; }, 5s));
    earlier.stop();
    ASSERT_TRUE(earlier.done().waitFor(5s));
  }
  ASSERT_TRUE(rhythms->known(relay->options().address, 9000).known());

  relay->freeze(true);
  testing::LogCapture log;
  Lines lines;
  auto notifier = std::make_shared<RecordingNotifier>();
  TunnelRunner runner(spec, reconnectPolicyFor({"pro"}), lines.fn(), nullptr, notifier, t, rhythms);
  ASSERT_TRUE(runner.start());
  EXPECT_TRUE(lines.has("[Survival TCP] connected"));
  ASSERT_TRUE(log.waitFor("control connection lost: relay silent for ", 10s));
  ASSERT_TRUE(eventually([&] { return lines.countPrefix("[Survival TCP] reconnect failed: control connection lost: relay silent for ") >= 1; }, 10s))
      << ::testing::PrintToString(lines.all());
  EXPECT_EQ(runner.state(), kRunnerReconnecting);
  EXPECT_FALSE(lines.has("[Survival TCP] reconnected."));

  relay->freeze(false);
  ASSERT_TRUE(eventually([&] { return runner.state() == kRunnerConnected; }, 20s)) << ::testing::PrintToString(lines.all());
  EXPECT_EQ(runner.reconnects(), 1);
  EXPECT_EQ(notifier->events(), (std::vector<Event>{{"Survival", "reconnected", "back online on " + spec.config.controlHost}}));
  ASSERT_TRUE(eventually([&] {
    auto s = relay->waitForSession(spec.config.tunnelID, 1s);
    return s && s->serial == relay->sessions().back().serial;
  }, 5s));
  roundTrip(*relay, spec.config.tunnelID, 100);
  runner.stop();
  ASSERT_TRUE(runner.done().waitFor(5s));
}

// A relay whose rhythm is known answers every connect (its capabilities) and then falls
// silent. Each connection it answered is a reconnect, and each loss starts the attempts
// afresh; the silence it is allowed never grows past one allowance.
TEST(TunnelRunner, ARelayThatAnswersAndFallsSilentReconnectsByThePolicy) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress(), 1h);  // announces, never pings
  const std::string host = relay->options().address;
  auto rhythms = std::make_shared<tunnel::RelayRhythms>();
  rhythms->endpoint(host, 9000)->measured(5ms);
  Lines lines;
  auto notifier = std::make_shared<RecordingNotifier>();
  RunnerTiming t = scaledLiveness();
  t.worker.liveness.silenceFloor = 50ms;  // each connection hears the announcement well within it
  TunnelRunner runner(specFor(host, echo.port()), reconnectPolicyFor({"free"}), lines.fn(), nullptr, notifier, t,
                      rhythms);
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(eventually([&] { return runner.reconnects() >= 4; }, 20s)) << ::testing::PrintToString(lines.all());
  EXPECT_TRUE(runner.active());
  EXPECT_GE(lines.countPrefix("[Survival TCP] connection lost. Reconnect 1/3 in 3s..."), 4u);
  EXPECT_EQ(lines.countPrefix("[Survival TCP] connection lost. Reconnect 2/3"), 0u);
  EXPECT_EQ(lines.countPrefix("[Survival TCP] connection lost after"), 0u);
  const auto known = rhythms->known(host, 9000);
  EXPECT_EQ(known.interval, 5ms);
  EXPECT_LE(known.allowance, 50ms);  // at most the measured interval's limit: never compounded
  for (const auto& e : notifier->events()) EXPECT_EQ(e.kind, "reconnected");
  runner.stop();
  ASSERT_TRUE(runner.done().waitFor(5s));
  EXPECT_EQ(runner.state(), kRunnerStopped);
}

// The user's stop arrives while a reconnect attempt is under way (here while the service is
// asked for the endpoint): the attempt connects nothing and reports nothing.
TEST(TunnelRunner, AStopDuringAReconnectAttemptWins) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress());
  Lines lines;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto entered = std::make_shared<Signal>();
  auto proceed = std::make_shared<Signal>();
  EndpointResolver gated = [entered, proceed](const tunnel::Config& cfg) {
    entered->fire();
    proceed->waitFor(10s);
    return EndpointUpdate{cfg, false};
  };
  auto spec = specFor(relay->options().address, echo.port());
  TunnelRunner runner(spec, reconnectPolicyFor({"pro"}), lines.fn(), gated, notifier, fastTiming());
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(relay->waitForSession(spec.config.tunnelID, 5s));
  relay->dropControl();
  ASSERT_TRUE(entered->waitFor(10s));
  runner.stop();
  proceed->fire();
  ASSERT_TRUE(runner.done().waitFor(10s));
  EXPECT_EQ(runner.state(), kRunnerStopped);
  EXPECT_FALSE(lines.has("[Survival TCP] reconnected."));
  EXPECT_EQ(lines.countPrefix("[Survival TCP] reconnect failed"), 0u);
  EXPECT_EQ(runner.reconnects(), 0);
  EXPECT_TRUE(notifier->events().empty());
  EXPECT_TRUE(eventually([&] { return relay->openControlConnections() == 0; }, 5s));
  EXPECT_EQ(relay->sessions().size(), 1u);
}

// The stop arrives after a reconnect attempt's worker has connected and while the runner
// waits for the relay to show itself on it (its rhythm is known; this relay says nothing):
// the attempt's worker goes, and nothing is reported.
TEST(TunnelRunner, AStopWhileAnAttemptWaitsForTheRelayEndsTheAttempt) {
  testing::TcpService echo(testing::TcpService::Mode::echo);
  auto relay = startRelay(testing::nextLoopbackAddress(), {}, sim::CapabilityMode::none);
  const std::string host = relay->options().address;
  auto rhythms = std::make_shared<tunnel::RelayRhythms>();
  rhythms->endpoint(host, 9000)->measured(5ms);
  Lines lines;
  auto notifier = std::make_shared<RecordingNotifier>();
  RunnerTiming t = scaledLiveness();
  t.worker.liveness.silenceFloor = 60s;  // no connection is ended for its silence here
  auto spec = specFor(host, echo.port());
  TunnelRunner runner(spec, reconnectPolicyFor({"pro"}), lines.fn(), nullptr, notifier, t, rhythms);
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(relay->waitForSession(spec.config.tunnelID, 5s));
  relay->dropControl();
  // The attempt's worker said hello on a second connection and waits to hear the relay.
  ASSERT_TRUE(eventually([&] {
    auto s = relay->sessions();
    return s.size() == 2 && s.back().open;
  }, 10s)) << ::testing::PrintToString(lines.all());
  EXPECT_EQ(runner.state(), kRunnerReconnecting);
  runner.stop();
  ASSERT_TRUE(runner.done().waitFor(5s));
  EXPECT_EQ(runner.state(), kRunnerStopped);
  EXPECT_TRUE(eventually([&] { return relay->openControlConnections() == 0; }, 5s));
  EXPECT_FALSE(lines.has("[Survival TCP] reconnected."));
  EXPECT_EQ(lines.countPrefix("[Survival TCP] reconnect failed"), 0u);
  EXPECT_EQ(runner.reconnects(), 0);
  EXPECT_TRUE(notifier->events().empty());
}

}  // namespace
}  // namespace vdft::daemon
