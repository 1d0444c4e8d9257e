// The heartbeat loop against the simulated service, its place in the manager (device
// stopped, status), and the start-up bootstrap's retry messages.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/client.hpp"
#include "base/log.hpp"
#include "config/credentials.hpp"
#include "daemon/heartbeat.hpp"
#include "daemon/lifecycle.hpp"
#include "support/daemon_fakes.hpp"
#include "support/tunnel_fixtures.hpp"
#include "support/process_log.hpp"

namespace vdft::daemon {
namespace {

using LogLines = test::ProcessLogLines;

using namespace std::chrono_literals;
using vdft::testing::eventually;

class RecordingNotifier : public Notifier {
 public:
  void emit(const std::string& label, const std::string& kind, const std::string& detail) override {
    std::lock_guard lock(mu);
    events.push_back(label + "|" + kind + "|" + detail);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

Error serviceError(const std::string& code, const std::string& message) {
  api::APIError a;
  a.StatusCode = 403;
  a.ErrorMessage = message;
  a.ErrorCode = code;
  return a.toError();
}

TEST(DeviceStoppedErr, ServiceCodesAndTexts) {
  struct Case {
    Error err;
    bool stopped;
  };
  std::vector<Case> cases = {
      {serviceError("device_limit", "too many"), true},
      {serviceError("device_inactive", "x"), true},
      {serviceError("device_required", "x"), true},
      {serviceError("rate_limited", "slow down"), false},
      // Another code, but the text says it: the text rule applies.
      {serviceError("forbidden", "Device is INACTIVE"), true},
      {Error("this device is not the active device"), true},
      {Error("device limit reached on the free plan"), true},
      {Error("device offline"), false},
      {Error("account inactive"), false},
      {Error("connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDeviceStoppedErr(c.err), c.stopped) << c.err.message();
}

class HeartbeatLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<Heartbeat> start(HeartbeatTiming timing) {
    HeartbeatCallbacks cb;
    cb.active = [this] {
      ++beats;
      return std::vector<std::string>{"t-1"};
    };
    cb.onStopped = [this](const std::string& reason) {
      std::lock_guard lock(mu);
      stoppedReasons.push_back(reason);
    };
    cb.onEpochs = [this](const std::map<std::string, std::int64_t>& e, const std::map<std::string, std::string>&,
                         bool complete) {
      std::lock_guard lock(mu);
      epochs = e;
      lastComplete = complete;
      ++epochCalls;
    };
    // Generous per-request limit: the injected delays must not turn into time-outs on a
    // loaded machine.
    auto client = sim.client();
    client->SetRequestTimeout(5s);
    return startHeartbeat(client, sim.deviceId, cb, timing);
  }
  sim::Fault heartbeatFault(int status, const std::string& body) {
    sim::Fault f;
    f.method = "POST";
    f.pathPrefix = "/api/agent/heartbeat";
    f.status = status;
    f.body = body;
    return f;
  }

  test::SimService sim{false};
  LogLines logs;
  std::atomic<int> beats{0};
  std::mutex mu;
  std::vector<std::string> stoppedReasons;
  std::map<std::string, std::int64_t> epochs;
  bool lastComplete = false;
  int epochCalls = 0;
};

TEST_F(HeartbeatLoopTest, BeatsAtOnceReportsEpochsAndCollapsesTriggers) {
  std::string id = sim.addTunnel("Alpha");
  // The first beat is slow; triggers arriving meanwhile must make one more beat, not five.
  sim::Fault slow;
  slow.method = "POST";
  slow.pathPrefix = "/api/agent/heartbeat";
  slow.kind = sim::FaultKind::Delay;
  slow.delay = 250ms;
  slow.times = 1;
  sim.state->addFault(slow);

  auto hb = start(HeartbeatTiming{.interval = 1h});
  ASSERT_TRUE(eventually([&] { return beats.load() == 1; }, 5s));
  for (int i = 0; i < 5; ++i) hb->trigger();
  ASSERT_TRUE(eventually([&] { return beats.load() == 2; }, 5s));
  std::this_thread::sleep_for(150ms);  // time for a wrong third beat to show up
  EXPECT_EQ(beats.load(), 2);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return epochCalls == 2;
      },
      5s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(epochs.count(id), 1u);
    EXPECT_TRUE(lastComplete);
  }
  EXPECT_EQ(sim.state->device(sim.deviceId)->activeTunnels, std::vector<std::string>{"t-1"});
  hb->stop();
  hb->stop();  // idempotent
  hb->trigger();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(beats.load(), 2);
}

TEST_F(HeartbeatLoopTest, AnAnswerArrivingAfterStopIsIgnored) {
  sim.addTunnel("Alpha");
  sim::Fault slow;
  slow.method = "POST";
  slow.pathPrefix = "/api/agent/heartbeat";
  slow.kind = sim::FaultKind::Delay;
  slow.delay = 200ms;
  sim.state->addFault(slow);
  auto hb = start(HeartbeatTiming{.interval = 1h});
  ASSERT_TRUE(eventually([&] { return beats.load() == 1; }, 5s));
  hb->stop();  // waits for the call under way, then drops its answer
  std::lock_guard lock(mu);
  EXPECT_EQ(epochCalls, 0);
}

TEST_F(HeartbeatLoopTest, CountsFailuresWarnsOnceOnTheThirdAndResetsOnSuccess) {
  sim.state->addFault(heartbeatFault(400, R"({"error":"heartbeat rejected","error_code":"bad_request"})"));
  auto hb = start(HeartbeatTiming{.interval = 20ms});
  ASSERT_TRUE(eventually([&] { return hb->health().first >= 5; }, 10s));
  auto [failures, lastErr] = hb->health();
  EXPECT_NE(lastErr.find("heartbeat rejected"), std::string::npos) << lastErr;
  EXPECT_GE(logs.count("heartbeat failed: "), 5);
  EXPECT_EQ(logs.count("heartbeat failing for ~90s ("), 1);
  EXPECT_EQ(logs.count("- the device will show as offline on the dashboard while this persists"), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(epochCalls, 0);
    EXPECT_TRUE(stoppedReasons.empty());
  }

  sim.state->clearFaults();
  ASSERT_TRUE(eventually([&] { return hb->health().first == 0; }, 10s));
  EXPECT_EQ(hb->health().second, "");
  hb->stop();
}

TEST_F(HeartbeatLoopTest, DeviceStoppedErrorEndsTheLoop) {
  sim.state->setDeviceStopped(sim.deviceId, "device_limit");
  auto hb = start(HeartbeatTiming{.interval = 20ms});
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return !stoppedReasons.empty();
      },
      5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(beats.load(), 1);  // no beat after the stop
  std::lock_guard lock(mu);
  ASSERT_EQ(stoppedReasons.size(), 1u);
  EXPECT_NE(stoppedReasons[0].find("device_limit"), std::string::npos) << stoppedReasons[0];
}

class HeartbeatManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }
  std::unique_ptr<Manager> manager() {
    auto o = world.options();
    o.startHeartbeat = heartbeatStarter(HeartbeatTiming{.interval = 1h});
    o.notifier = notifier;
    return std::make_unique<Manager>("1.2.3", o);
  }

  test::DaemonWorld world;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(HeartbeatManagerTest, DeviceStoppedStopsEverySessionUntilTheNextStart) {
  world.addTunnel("Alpha", 25001);
  world.addTunnel("Beta", 25002);
  auto m = manager();
  ASSERT_TRUE(m->start({}, true, ""));
  auto held = m->sessions();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(m->status().heartbeat);

  world.sim.state->setDeviceStopped(world.sim.deviceId, "device_inactive");
  m->triggerHeartbeat();
  // Sessions leave the table first and are stopped (then announced) after.
  ASSERT_TRUE(eventually([&] { return m->sessions().empty() && notifier->all().size() == 2; }, 10s));
  auto st = m->status();
  EXPECT_NE(st.stoppedReason.find("device was stopped"), std::string::npos) << st.stoppedReason;
  EXPECT_FALSE(st.heartbeat);
  for (const auto& s : held) {
    auto lines = s->logs->snapshot(0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[device] session stopped: " + st.stoppedReason);
    EXPECT_EQ(lines.back(), "[" + s->label + "] stopped");
  }
  for (const auto& r : world.runners.all()) EXPECT_EQ(r->state(), kRunnerStopped);
  auto events = notifier->all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].substr(events[0].find('|')), "|down|" + st.stoppedReason);

  // The service lets the device back in: the next start clears the reason and beats again.
  world.sim.state->setDeviceStopped(world.sim.deviceId, "");
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  st = m->status();
  EXPECT_EQ(st.stoppedReason, "");
  EXPECT_TRUE(st.heartbeat);
  EXPECT_EQ(st.sessions, 1);
}

TEST_F(HeartbeatManagerTest, StatusShowsFailuresOnlyAfterMoreThanTwo) {
  world.addTunnel("Alpha", 25001);
  auto o = world.options();
  o.startHeartbeat = heartbeatStarter(HeartbeatTiming{.interval = 20ms});
  Manager m("1.2.3", o);
  sim::Fault f;
  f.method = "POST";
  f.pathPrefix = "/api/agent/heartbeat";
  f.status = 400;
  f.body = R"({"error":"nope"})";
  world.sim.state->addFault(f);
  ASSERT_TRUE(m.reloadClient());
  ASSERT_TRUE(eventually([&] { return !m.status().heartbeatError.empty(); }, 10s));
  EXPECT_NE(m.status().heartbeatError.find(" consecutive failures: nope"), std::string::npos)
      << m.status().heartbeatError;
  int n = std::stoi(m.status().heartbeatError);
  EXPECT_GT(n, 2);
}

TEST_F(HeartbeatManagerTest, ChangedEpochOnTheServiceRebuildsTheSession) {
  std::string id = world.addTunnel("Alpha", 25001);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto before = m->findSession("Alpha");
  ASSERT_TRUE(before);
  world.sim.state->updateTunnel(id, [](api::Tunnel& t) { t.LocalPort = 25009; });
  m->triggerHeartbeat();
  ASSERT_TRUE(eventually([&] { return m->findSession("Alpha") != before; }, 10s));
  m->waitBackgroundTasks();
  auto after = m->findSession("Alpha");
  EXPECT_EQ(after->localPort, 25009);
  EXPECT_EQ(after->configEpoch, world.sim.state->tunnel(id)->record.ConfigEpoch);
  EXPECT_EQ(after->logs->snapshot(1).back(), "[sync] dashboard configuration applied");
}

TEST_F(HeartbeatLoopTest, MalformedAnswersCountAsFailuresAndNeverEndTheLoop) {
  sim::Fault f = heartbeatFault(200, "");
  f.times = 1;
  for (const char* body : {"{not json", "[1,2]", R"({"success":true,"tunnel_epochs":"many"})",
                           R"({"success":true,"tunnel_statuses":{"a":{"b":1}}})"}) {
    f.body = body;
    sim.state->addFault(f);
  }
  auto hb = start(HeartbeatTiming{.interval = 20ms});
  // Past the faults the beats succeed again and the epochs arrive.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return epochCalls >= 1;
      },
      10s));
  EXPECT_GE(beats.load(), 3);
  EXPECT_GE(logs.count("heartbeat failed: "), 2);
  EXPECT_EQ(hb->health().first, 0);
  std::lock_guard lock(mu);
  EXPECT_TRUE(stoppedReasons.empty());
}

// A beat that throws (here the active-tunnel callback, on the first beat) is logged and the
// loop goes on; it used to end the daemon (an exception out of a thread's body).
TEST_F(HeartbeatLoopTest, ABeatThatThrowsIsLoggedAndTheLoopGoesOn) {
  std::atomic<int> calls{0};
  HeartbeatCallbacks cb;
  cb.active = [&] {
    if (++calls == 1) throw std::runtime_error("tunnel table unreadable");
    return std::vector<std::string>{};
  };
  auto hb = startHeartbeat(sim.client(), sim.deviceId, cb, HeartbeatTiming{.interval = 20ms});
  EXPECT_TRUE(logs.waitFor("heartbeat: tunnel table unreadable"));
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }, 10s));
  hb->stop();
  EXPECT_EQ(logs.count("heartbeat: "), 1);
}

TEST_F(HeartbeatManagerTest, AnotherLoginStopsTheSessionsAndRestartsTheHeartbeat) {
  world.addTunnel("Alpha", 25001);
  auto m = manager();
  ASSERT_TRUE(m->start({"Alpha"}, false, ""));
  auto held = m->sessions();
  ASSERT_EQ(held.size(), 1u);
  const int beatsBefore = world.sim.state->device(world.sim.deviceId)->heartbeats;

  sim::Account other;
  other.username = "grace";
  other.email = "grace@example.test";
  other.password = "pw";
  std::string otherUser = world.sim.state->addAccount(other);
  auto [token, refresh] = world.sim.state->login(otherUser, "dev-0002");
  config::Credentials c;
  c.Token = token;
  c.RefreshToken = refresh;
  c.UserID = otherUser;
  c.DeviceID = "dev-0002";
  c.PlanName = "FREE";
  c.WorkspaceID = "personal";
  ASSERT_TRUE(config::Save(c));

  ASSERT_TRUE(m->reloadClient());  // what IPC "reload" does
  // The reload has stopped the old heartbeat and waited for it: its count is final.
  const int oldBeats = world.sim.state->device(world.sim.deviceId)->heartbeats;
  EXPECT_GE(oldBeats, beatsBefore);
  EXPECT_TRUE(m->sessions().empty());
  EXPECT_EQ(held[0]->logs->snapshot(1).back(), "[Alpha] stopped");
  EXPECT_TRUE(m->status().heartbeat);
  // The new heartbeat speaks for the new device; the old one beats no more, however often
  // the new one is asked to.
  ASSERT_TRUE(eventually([&] { return world.sim.state->device("dev-0002")->heartbeats >= 1; }, 10s));
  const int newBeats = world.sim.state->device("dev-0002")->heartbeats;
  m->triggerHeartbeat();
  ASSERT_TRUE(eventually([&] { return world.sim.state->device("dev-0002")->heartbeats > newBeats; }, 10s));
  EXPECT_EQ(world.sim.state->device(world.sim.deviceId)->heartbeats, oldBeats);
}

TEST(HeartbeatBootstrap, LogsEachDistinctErrorOnceAndRepeatsOnlyAfterTheQuietPeriod) {
  const std::string line =
      "device heartbeat unavailable; retrying automatically: not logged in - run 'vdft login' first";
  test::TempHome home;  // signed out: every reload fails the same way
  test::FakeRunners runners;
  auto runFor = [&](std::chrono::milliseconds repeat) {
    LogLines logs;
    Manager m("1.2.3", ManagerOptions{.runners = runners.factory(), .container = false});
    DaemonTiming t;
    t.bootstrapFirst = 1ms;
    t.bootstrapMax = 2ms;
    t.bootstrapRepeatLog = repeat;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(60ms);
      m.stopUpdate().fire();
    });
    retryHeartbeatBootstrap(m, t);
    return logs.count(line);
  };
  EXPECT_EQ(runFor(1h), 1);
  EXPECT_GE(runFor(0ms), 3);
}

}  // namespace
}  // namespace vdft::daemon
