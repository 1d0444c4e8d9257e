// The remote-command polling loop against the simulated service: at-most-once execution
// across re-deliveries and crashes, expiry by the service's clock, storage failures, the
// restart hand-over and its completion by the successor, and malformed service answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/remote_command.hpp"
#include "base/file.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/manager.hpp"
#include "daemon/remote.hpp"
#include "support/daemon_fakes.hpp"
#include "support/process_log.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonWorld;
using vdft::testing::eventually;

RemoteTiming fastTiming() {
  RemoteTiming t;
  t.backoffFirst = 5ms;
  t.backoffMax = 20ms;
  t.statusTrust = 200ms;
  t.unavailableWait = 10ms;
  t.pollWait = 10ms;
  return t;
}

// A manager and its remote loop on a thread of their own.
class LoopRun {
 public:
  LoopRun(DaemonWorld& world, RemoteContext ctx) : m("1.2.3", world.options()), ctx_(std::move(ctx)) {}
  ~LoopRun() { stop(); }
  void start() {
    EXPECT_TRUE(m.reloadClient());
    thread_ = std::jthread([this] { remoteLoop(m, [this] { ++shutdowns; }, ctx_); });
  }
  void stop() {
    m.stopUpdate().fire();
    if (thread_.joinable()) thread_.join();
  }
  Manager m;
  std::atomic<int> shutdowns{0};

 private:
  RemoteContext ctx_;
  std::jthread thread_;
};

class RemoteLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.signIn();
    auto consent = world.sim.client()->SetRemoteConsent(true);
    ASSERT_TRUE(consent) << consent.error().message();
  }
  RemoteContext context() {
    RemoteContext c;
    c.dir = world.home.configDir();
    c.version = "1.2.3";
    c.timing = fastTiming();
    c.handover = {.poll = 1ms, .reportWait = 2s};
    c.spawnHandoff = [this, dir = c.dir](const std::string& key) -> Result<int> {
      ++spawns;
      if (!spawnResult) return fail(spawnResult.error());
      // The successor starts and reports, as the real one does.
      if (successorReports) {
        EXPECT_TRUE(reportHandoverReady(dir, key, 0, readResume(dir).size()));
      }
      return 0;
    };
    return c;
  }
  std::string queue(const std::string& action, const std::string& tunnel, Json payload = Json::object(),
                    std::optional<SysClock::time_point> expires = std::nullopt) {
    return world.sim.state->queueRemoteCommand(world.sim.deviceId, action, tunnel, std::move(payload), expires);
  }
  std::vector<sim::AckRecord> acks(const std::string& id) { return world.sim.state->remoteCommand(id)->acks; }
  bool waitAcks(const std::string& id, std::size_t n) {
    return eventually([&] { return acks(id).size() >= n; }, 10s);
  }
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : acks(id)) out.push_back(a.status);
    return out;
  }

  // The predecessor's half of a remote restart: the named tunnels run, restart_agent is
  // handed over (committed), and the shutdown leaves the leases to the successor, as run's does.
  std::string restartFrom(const std::vector<std::string>& names) {
    LoopRun run(world, context());
    for (const auto& n : names) EXPECT_TRUE(run.m.start({n}, false, ""));
    std::string id = queue("restart_agent", "");
    run.start();
    EXPECT_TRUE(eventually([&] { return run.shutdowns.load() == 1; }, 10s));
    run.stop();
    EXPECT_TRUE(run.m.handover().settle());
    run.m.detachAllLeases();
    run.m.stopAll();
    return id;
  }

  DaemonWorld world;
  std::atomic<int> spawns{0};
  Status spawnResult;
  bool successorReports = true;
  test::ProcessLogLines logs;
};

TEST_F(RemoteLoopTest, ACommandDeliveredTwiceRunsOnce) {
  std::string a = world.addTunnel("Alpha", 25001);
  LoopRun run(world, context());
  ASSERT_TRUE(run.m.start({"Alpha"}, false, ""));
  std::string id = queue("restart", a);
  run.start();
  ASSERT_TRUE(waitAcks(id, 2));
  EXPECT_EQ(statuses(id), (std::vector<std::string>{"running", "succeeded"}));
  EXPECT_EQ(acks(id)[1].result, (Json{{"started", 1}}));
  EXPECT_EQ(world.runners.of("Alpha").size(), 2u);  // the first start and the restart's

  // The service did not see the acknowledgement and delivers the command again.
  world.sim.state->redeliverRemoteCommand(id);
  ASSERT_TRUE(waitAcks(id, 3));
  EXPECT_EQ(statuses(id), (std::vector<std::string>{"running", "succeeded", "succeeded"}));
  EXPECT_EQ(acks(id)[2].result, (Json{{"started", 1}}));
  EXPECT_EQ(world.sim.state->remoteCommand(id)->deliveries, 2);
  EXPECT_EQ(world.runners.of("Alpha").size(), 2u);  // not run again
  auto stored = loadRememberedResults(world.home.configDir());
  ASSERT_TRUE(stored.contains(id));
  EXPECT_TRUE(stored[id].acknowledged);
}

TEST_F(RemoteLoopTest, ExpiryFollowsTheServiceClockNotTheLocalOne) {
  std::string a = world.addTunnel("Alpha", 25001);
  auto ctx = context();
  ctx.now = [] { return SysClock::now() - 1h; };  // the local clock is an hour behind
  LoopRun run(world, ctx);
  std::string expired = queue("start", a, Json::object(), SysClock::now() - 1min);
  run.start();
  ASSERT_TRUE(waitAcks(expired, 1));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(acks(expired).size(), 1u);  // no "running": it was never claimed
  EXPECT_EQ(acks(expired)[0].status, "failed");
  EXPECT_EQ(acks(expired)[0].result,
            (Json{{"code", "command_expired"}, {"detail", "command expired before local execution"}}));
  EXPECT_TRUE(run.m.sessions().empty());

  std::string valid = queue("start", a, Json::object(), SysClock::now() + 10min);
  ASSERT_TRUE(waitAcks(valid, 2));
  EXPECT_EQ(statuses(valid), (std::vector<std::string>{"running", "succeeded"}));
}

TEST_F(RemoteLoopTest, AnInterruptedExecutionIsReportedNotRepeated) {
  std::string a = world.addTunnel("Alpha", 25001);
  std::string id = queue("start", a);
  // The previous daemon claimed the command, stored its guard and died before the outcome.
  auto claim = world.sim.client()->AckRemoteCommand(id, "running", Json::object());
  ASSERT_TRUE(claim);
  auto ctx = context();
  ASSERT_TRUE(rememberResult(ctx, id, "failed",
                             Json{{"code", "execution_interrupted"},
                                  {"detail", "the previous execution did not finish cleanly"}}));
  LoopRun run(world, ctx);
  run.start();
  ASSERT_TRUE(waitAcks(id, 2));
  EXPECT_EQ(acks(id)[1].status, "failed");
  EXPECT_EQ(acks(id)[1].result["code"], "execution_interrupted");
  EXPECT_EQ(world.sim.state->remoteCommand(id)->command.Status, "failed");

  // Delivered again all the same: answered from storage, never started.
  world.sim.state->redeliverRemoteCommand(id);
  ASSERT_TRUE(waitAcks(id, 3));
  EXPECT_EQ(acks(id)[2].result["code"], "execution_interrupted");
  EXPECT_TRUE(world.runners.all().empty());
}

TEST_F(RemoteLoopTest, WithoutStorageNothingRuns) {
  std::string a = world.addTunnel("Alpha", 25001);
  auto ctx = context();
  ASSERT_TRUE(writeFile(world.home.path() + "/blocked", "x", 0600));
  ctx.dir = world.home.path() + "/blocked/cfg";
  LoopRun run(world, ctx);
  std::string id = queue("start", a);
  run.start();
  ASSERT_TRUE(waitAcks(id, 2));
  EXPECT_EQ(statuses(id), (std::vector<std::string>{"running", "failed"}));
  EXPECT_EQ(acks(id)[1].result, (Json{{"code", "dedup_storage_unavailable"},
                                      {"detail", "could not persist the command execution guard"}}));
  EXPECT_TRUE(world.runners.all().empty());
}

TEST_F(RemoteLoopTest, RestartHandsOverAndTheSuccessorReportsTheRestoredTunnels) {
  world.addTunnel("Alpha", 25001, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  world.addTunnel("Beta", 25002);
  const std::string dir = world.home.configDir();
  std::string id;
  {
    LoopRun run(world, context());
    ASSERT_TRUE(run.m.start({"Alpha"}, false, ""));
    ASSERT_TRUE(run.m.start({"Beta"}, false, "127.0.0.9"));
    auto active = run.m.activeTunnelIDs();
    id = queue("restart_agent", "");
    run.start();
    ASSERT_TRUE(eventually([&] { return run.shutdowns.load() == 1; }, 10s));
    EXPECT_EQ(spawns.load(), 1);
    std::sort(active.begin(), active.end());
    std::vector<std::string> resumed;
    for (const auto& e : readResume(dir)) {
      resumed.push_back(e.tunnelID);
      // Each tunnel goes over with the local host it ran on.
      EXPECT_EQ(e.localHost, run.m.findSession(e.tunnelID.substr(0, 8))->localHostOverride);
    }
    std::sort(resumed.begin(), resumed.end());
    EXPECT_EQ(resumed, active);
    auto receipt = parseJson(*readFile(restartReceiptPath(dir)));
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["command_id"], id);
    EXPECT_EQ((*receipt)["tunnel_ids"].size(), 2u);
    // Committed: the daemon's shutdown (as run does it) leaves the leases to the successor.
    EXPECT_TRUE(run.m.handover().committed());
    EXPECT_EQ(statuses(id), (std::vector<std::string>{"running"}));
    EXPECT_EQ(rememberedResult(context(), id)->result["code"], "execution_interrupted");
    run.stop();
    ASSERT_TRUE(run.m.handover().settle());
    run.m.detachAllLeases();
    run.m.stopAll();
  }
  int releases = 0;
  for (const auto& r : world.sim.state->requests()) releases += r.path.ends_with("/release");
  EXPECT_EQ(releases, 0);

  // The successor: resume, then its loop completes the receipt.
  LoopRun next(world, context());
  ASSERT_TRUE(next.m.reloadClient());
  EXPECT_TRUE(resumeConnect(next.m, dir));
  EXPECT_EQ(next.m.sessions().size(), 2u);
  EXPECT_EQ(next.m.findSession("Beta")->info(false).preferredLocalHost, "127.0.0.9");
  next.start();
  ASSERT_TRUE(waitAcks(id, 2));
  EXPECT_EQ(acks(id)[1].status, "succeeded");
  EXPECT_EQ(acks(id)[1].result, (Json{{"restarted", true}, {"version", "1.2.3"}, {"restored", 2}}));
  ASSERT_TRUE(eventually([&] { return !fileExists(restartReceiptPath(dir)); }, 5s));
  EXPECT_EQ(next.shutdowns.load(), 0);
}

// The successor cannot be started, or starts but never reports: the restart fails, this
// daemon keeps its tunnel and lease, and the hand-over's files are undone.
TEST_F(RemoteLoopTest, AFailedHandOverReportsRestartFailedAndUndoesItsFiles) {
  world.addTunnel("Alpha", 25001, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  struct Case {
    const char* name;
    Status spawn;
    bool reports;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"cannot start", fail("fork: out of processes"), true, "fork: out of processes"},
      {"never reports", Status{}, false, "the replacement daemon did not report that it started within 50ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spawnResult = c.spawn;
    successorReports = c.reports;
    auto ctx = context();
    ctx.handover.reportWait = 50ms;
    LoopRun run(world, ctx);
    ASSERT_TRUE(run.m.start({}, true, ""));
    std::string id = queue("restart_agent", "");
    run.start();
    ASSERT_TRUE(waitAcks(id, 2));
    EXPECT_EQ(acks(id)[1].result, (Json{{"code", "restart_failed"}, {"detail", c.detail}}));
    EXPECT_EQ(run.shutdowns.load(), 0);
    EXPECT_FALSE(run.m.handover().committed());
    EXPECT_FALSE(fileExists(resumePath(world.home.configDir())));
    EXPECT_FALSE(fileExists(restartReceiptPath(world.home.configDir())));
    EXPECT_NE(run.m.findSession("Alpha")->leaseIdentity().id, "");
    run.stop();
  }
}

// A tunnel that does not come back must not hold the restart's outcome back: once the first
// resume attempt is over the service hears it, with the tunnels that are missing, and a
// delivery of the same command again is answered with it too, never with the guard.
TEST_F(RemoteLoopTest, ARestartsOutcomeIsSentOnceTheFirstResumeAttemptIsOver) {
  world.addTunnel("Alpha", 25001);
  std::string beta = world.addTunnel("Beta", 25002);
  const std::string dir = world.home.configDir();
  std::string id = restartFrom({"Alpha", "Beta"});

  world.runners.setStartHook([](const RunnerParams& p) -> Status {
    if (p.spec.label == "Beta") return fail("relay refused the hello");
    return {};
  });
  LoopRun next(world, context());
  ASSERT_TRUE(next.m.reloadClient());
  EXPECT_FALSE(resumeConnect(next.m, dir));  // Beta is still owed
  next.start();
  ASSERT_TRUE(waitAcks(id, 2));
  EXPECT_EQ(acks(id)[1].status, "failed");
  EXPECT_EQ(acks(id)[1].result, (Json{{"code", "restart_restore_failed"},
                                      {"detail", "the replacement daemon could not restore every tunnel"},
                                      {"missing_tunnel_ids", {beta}},
                                      {"version", "1.2.3"}}));
  ASSERT_TRUE(eventually([&] { return !fileExists(restartReceiptPath(dir)); }, 5s));
  EXPECT_EQ(readResume(dir).size(), 1u);  // the retry of Beta goes on regardless

  world.sim.state->redeliverRemoteCommand(id);
  ASSERT_TRUE(waitAcks(id, 3));
  EXPECT_EQ(acks(id)[2].result, acks(id)[1].result);
  EXPECT_EQ(next.shutdowns.load(), 0);
}

// A receipt for a command the service no longer knows is given up after a few refusals, and
// its outcome is stored once instead of the results file being rewritten on every pass.
TEST_F(RemoteLoopTest, AReceiptTheServiceNoLongerKnowsIsDroppedAfterAFewRefusals) {
  const std::string dir = world.home.configDir();
  ASSERT_TRUE(mkdirAll(dir, 0700));
  ASSERT_TRUE(writeFile(restartReceiptPath(dir), R"({"command_id": "rc-gone", "tunnel_ids": []})", 0600));
  LoopRun run(world, context());
  run.start();
  struct stat first {};
  ASSERT_TRUE(eventually([&] { return ::stat(remoteResultsPath(dir).c_str(), &first) == 0; }, 10s));
  ASSERT_TRUE(eventually([&] { return !fileExists(restartReceiptPath(dir)); }, 10s));
  EXPECT_TRUE(logs.contains("remote restart rc-gone: the service did not take its outcome after 5 attempts"));
  struct stat last {};
  ASSERT_EQ(::stat(remoteResultsPath(dir).c_str(), &last), 0);
  EXPECT_EQ(last.st_ino, first.st_ino);  // written once
  // The outcome itself stays stored, still offered to the service for a day.
  auto stored = rememberedResult(context(), "rc-gone");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "succeeded");
  EXPECT_FALSE(stored->acknowledged);
}

TEST_F(RemoteLoopTest, MalformedAnswersAndBadCommandsNeverStopTheLoop) {
  std::string a = world.addTunnel("Alpha", 25001);
  sim::Fault f;
  f.method = "POST";
  f.pathPrefix = "/api/agent/remote/commands/poll";
  f.status = 200;
  f.times = 1;
  for (const char* body : {"{not json", R"({"success":true,"command":{"id":5,"action":[]}})", R"([1,2,3])",
                           R"({"success":true,"command":"start"})"}) {
    f.body = body;
    world.sim.state->addFault(f);
  }
  f.method = "GET";
  f.pathPrefix = "/api/agent/remote";
  f.body = R"({"success":true,"remote":"yes"})";
  world.sim.state->addFault(f);

  LoopRun run(world, context());
  std::string unknown = queue("format_disk", a);
  std::string badPayload = queue("stop", a, Json{{"expected_leases", "all of them"}});
  std::string good = queue("start", a);
  run.start();
  ASSERT_TRUE(waitAcks(good, 2));
  EXPECT_EQ(acks(unknown)[1].result, (Json{{"code", "unsupported_command"}, {"detail", "unsupported command: format_disk"}}));
  EXPECT_EQ(acks(badPayload)[1].result["code"], "invalid_lease_snapshot");
  EXPECT_EQ(statuses(good), (std::vector<std::string>{"running", "succeeded"}));
  EXPECT_EQ(world.runners.of("Alpha").size(), 1u);
}

TEST_F(RemoteLoopTest, NoPollingWhileRemoteControlIsOff) {
  ASSERT_TRUE(world.sim.client()->SetRemoteConsent(false));
  LoopRun run(world, context());
  run.start();
  ASSERT_TRUE(eventually([&] { return world.sim.count("primary", "GET", "/api/agent/remote") >= 2; }, 10s));
  EXPECT_EQ(world.sim.count("primary", "POST", "/api/agent/remote/commands/poll"), 0);

  // Consent given: within the trust period the loop notices and polls.
  ASSERT_TRUE(world.sim.client()->SetRemoteConsent(true));
  ASSERT_TRUE(eventually([&] { return world.sim.count("primary", "POST", "/api/agent/remote/commands/poll") >= 1; },
                         10s));
}

}  // namespace
}  // namespace vdft::daemon
