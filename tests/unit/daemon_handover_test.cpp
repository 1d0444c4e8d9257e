// One daemon per configuration directory and the hand-over between two of them, run
// in-process: the lock refuses a second daemon (whether or not the first answers yet), a
// successor reports before it waits for the lock, a called-off hand-over makes it give up,
// and a stop asked after the hand-over was committed still wins: the leases go back and the
// successor is told to give up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "daemon/handover.hpp"
#include "daemon/lifecycle.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "platform/file_lock.hpp"
#include "support/daemon_fakes.hpp"
#include "support/process_log.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonWorld;
using vdft::testing::eventually;

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }

  std::string dir() const { return world.home.configDir(); }
  RunOptions options(const std::string& key = "") {
    RunOptions o;
    o.dir = dir();
    o.handoffKey = key;
    o.executable = world.home.path() + "/vdft";
    o.manager = world.options();
    o.timing.handoffPoll = 10ms;
    o.timing.handoffWait = 10s;
    o.timing.bootstrapFirst = 20ms;
    o.timing.bootstrapMax = 50ms;
    return o;
  }
  std::future<Status> launch(bool handoff = false, RunOptions o = {}) {
    if (o.dir.empty()) o = options();
    return std::async(std::launch::async, [handoff, o = std::move(o)]() mutable { return run("1.2.3", handoff, o); });
  }
  bool pingOK() const { return ipc::ping(dir()).has_value(); }
  ipc::Client client() const {
    auto c = ipc::Client::dial(dir());
    EXPECT_TRUE(c);
    return *c;
  }
  std::string releaseReason(const std::string& tunnelId) const {
    for (const auto& l : world.sim.state->leases()) {
      if (l.tunnelId == tunnelId && l.released) return l.releaseReason;
    }
    return "";
  }
  std::string keyIn(const std::string& path) const {
    auto j = parseJson(readFile(path).value_or(""));
    std::string key;
    if (j && j->is_object()) readMember(*j, "key", key);
    return key;
  }

  DaemonWorld world;
  test::ProcessLogLines logs;
};

// The lock, not the ping, keeps a second daemon out. Held by a daemon that does not answer
// (one still starting, or one going away after its shutdown), a start waits for it and goes
// ahead once it is let go; held by one that answers, a start is refused at once; a holder
// that never lets go is given up on after the hand-over wait.
TEST_F(HandoverTest, TheLockKeepsOneDaemonAndAStartWaitsForAHolderThatIsGoing) {
  ASSERT_TRUE(mkdirAll(dir(), 0700));
  auto held = platform::FileLock::tryLock(daemonLockPath(dir()));
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE(pingOK());  // nothing answers: before the lock, this start would have gone ahead at once

  auto waiting = launch();
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(logs.contains("started (pid"));
  EXPECT_FALSE(fileExists(ipc::infoPath(dir())));
  (*held)->release();
  ASSERT_TRUE(logs.waitFor("vdft daemon v1.2.3 started"));
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));

  // While it runs, the lock is its, and a plain start is refused at once.
  EXPECT_FALSE(*platform::FileLock::tryLock(daemonLockPath(dir())));
  // Refused without the wait: with a wait of an hour, only the answer can end this start.
  RunOptions patient = options();
  patient.timing.handoffWait = std::chrono::hours(1);
  auto refusing = launch(false, patient);
  ASSERT_EQ(refusing.wait_for(120s), std::future_status::ready);
  auto refused = refusing.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "daemon already running");
  EXPECT_TRUE(client().doRequest("shutdown"));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(*platform::FileLock::tryLock(daemonLockPath(dir())));

  // A holder that never lets go is given up on after the hand-over wait.
  held = platform::FileLock::tryLock(daemonLockPath(dir()));
  ASSERT_TRUE(held && *held);
  RunOptions shortWait = options();
  shortWait.timing.handoffWait = 50ms;
  for (bool handoff : {false, true}) {
    auto gaveUp = run("1.2.3", handoff, shortWait);
    ASSERT_FALSE(gaveUp);
    EXPECT_EQ(gaveUp.error().message(), "daemon already running");
  }
  EXPECT_EQ(logs.count("vdft daemon v1.2.3 started"), 1);
}

// A file system without file locks: the daemon says so once and runs, and a second start is
// kept out by the first one's answer, as before there was a lock.
TEST_F(HandoverTest, WithoutFileLocksTheDaemonRunsAndTheAnswerKeepsASecondOut) {
  RunOptions o = options();
  std::atomic<int> tries{0};
  o.tryLock = [&tries](const std::string& path) -> Result<std::optional<platform::FileLock>> {
    ++tries;
    return fail(Error("lock " + path + ": no locks available", std::string(platform::kLocksUnsupported)));
  };
  auto first = launch(false, o);
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));
  EXPECT_EQ(logs.count("this file system has no file locks"), 1);
  auto second = launch(false, o);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto st = second.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "daemon already running");
  EXPECT_TRUE(client().doRequest("shutdown"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(tries.load(), 2);
}

// A predecessor that has committed to the hand-over may take longer than the usual wait to
// stop: its successor waits for it as long as its process lives (up to the outer bound),
// and only the usual wait when the process named in the record has already ended.
TEST_F(HandoverTest, ASuccessorWaitsForACommittedPredecessorWhileItsProcessLives) {
  ASSERT_TRUE(mkdirAll(dir(), 0700));
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  struct Case {
    const char* name;
    int pid;          // the predecessor
    bool committed;   // it has committed (else only its daemon.json names it: it may be frozen
                      // between the successor's report and its commit)
    bool waitsOn;     // still waiting long after the usual wait
  };
  const int self = static_cast<int>(::getpid());
  const Case cases[] = {{"committed, alive (this process)", self, true, true},
                        {"committed, ended", static_cast<int>(ended), true, false},
                        {"not committed yet, alive", self, false, true},
                        {"not committed yet, ended", static_cast<int>(ended), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(handoverCommitPath(dir()));
    auto held = platform::FileLock::tryLock(daemonLockPath(dir()));
    ASSERT_TRUE(held && *held);
    const std::string key = newHandoverKey();
    if (c.committed) {
      ASSERT_TRUE(writeFileAtomic(handoverCommitPath(dir()), Json{{"key", key}, {"pid", c.pid}}.dump(), 0600));
    } else {
      ASSERT_TRUE(ipc::writeInfo(dir(), ipc::DaemonInfo{"tcp", "127.0.0.1:1", std::string(64, 'a'), c.pid, "1.2.2"}));
    }
    RunOptions o = options(key);
    o.timing.handoffPoll = 1ms;
    o.timing.handoffWait = 1ms;
    o.timing.handoffPredecessorWait = std::chrono::hours(1);
    std::atomic<int> tries{0};
    o.tryLock = [&tries](const std::string& path) {
      ++tries;
      return platform::FileLock::tryLock(path);
    };
    auto successor = launch(/*handoff=*/true, o);
    if (c.waitsOn) {
      // Fifty tries a poll apart are far past the usual wait, and it still waits.
      ASSERT_TRUE(eventually([&] { return tries.load() > 50; }, 10s));
      EXPECT_EQ(successor.wait_for(0s), std::future_status::timeout);
      (*held)->release();
      ASSERT_TRUE(logs.waitFor("vdft daemon v1.2.3 started"));
      ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));
      EXPECT_TRUE(client().doRequest("shutdown"));
      ASSERT_EQ(successor.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(successor.get());
    } else {
      ASSERT_EQ(successor.wait_for(10s), std::future_status::ready);
      auto st = successor.get();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "daemon already running");
    }
  }
}

TEST_F(HandoverTest, ASuccessorReportsFirstAndStartsOnceThePredecessorHasGone) {
  const std::vector<ResumeEntry> entries{{"0123456789abcdef", ""}, {"fedcba9876543210", ""}};
  ASSERT_TRUE(writeResume(dir(), entries));
  auto first = launch();
  ASSERT_TRUE(logs.waitFor("started (pid"));
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));
  const std::string firstToken = client().info().token;
  // The first daemon's own resume drops these (the service lists no such tunnels); only once
  // it has is the file written again for the successor, as a hand-over writes it.
  ASSERT_TRUE(eventually([&] { return readResume(dir()).empty(); }, 10s));
  ASSERT_TRUE(writeResume(dir(), entries));

  const std::string key = newHandoverKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, newHandoverKey());
  auto successor = launch(/*handoff=*/true, options(key));
  // It runs and has read the resume file: that is what it reports, before anything else.
  ASSERT_TRUE(eventually([&] { return keyIn(handoverReportPath(dir())) == key; }, 10s));
  auto report = parseJson(*readFile(handoverReportPath(dir())));
  EXPECT_EQ((*report)["pid"], static_cast<int>(::getpid()));
  EXPECT_EQ((*report)["resume_entries"], 2);
  EXPECT_EQ(successor.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(logs.count("started (pid"), 1);
  EXPECT_EQ(client().info().token, firstToken);

  EXPECT_TRUE(client().doRequest("shutdown"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(eventually([&] { return pingOK() && client().info().token != firstToken; }, 10s));
  EXPECT_FALSE(fileExists(handoverReportPath(dir())));
  EXPECT_TRUE(client().doRequest("shutdown"));
  ASSERT_EQ(successor.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(successor.get());
}

TEST_F(HandoverTest, ASuccessorWhoseHandOverWasCalledOffGivesUp) {
  auto first = launch();
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));
  const std::string key = newHandoverKey();
  // Called off for another key: not this successor's business.
  callOffHandover(dir(), newHandoverKey());
  auto successor = launch(/*handoff=*/true, options(key));
  ASSERT_TRUE(eventually([&] { return keyIn(handoverReportPath(dir())) == key; }, 10s));
  EXPECT_EQ(successor.wait_for(50ms), std::future_status::timeout);

  callOffHandover(dir(), key);
  ASSERT_EQ(successor.wait_for(10s), std::future_status::ready);
  auto st = successor.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hand-over called off: the running daemon stays");
  EXPECT_TRUE(pingOK());

  // Overtaken: a later hand-over of the same daemon starts by removing the earlier report.
  const std::string earlier = newHandoverKey();
  auto overtaken = launch(/*handoff=*/true, options(earlier));
  ASSERT_TRUE(eventually([&] { return keyIn(handoverReportPath(dir())) == earlier; }, 10s));
  clearHandoverFiles(dir());
  ASSERT_EQ(overtaken.wait_for(10s), std::future_status::ready);
  st = overtaken.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hand-over called off: the running daemon stays");
  EXPECT_TRUE(pingOK());

  // Called off while its predecessor was going: it does not start after it either.
  const std::string late = newHandoverKey();
  auto second = launch(/*handoff=*/true, options(late));
  ASSERT_TRUE(eventually([&] { return keyIn(handoverReportPath(dir())) == late; }, 10s));
  callOffHandover(dir(), late);
  EXPECT_TRUE(client().doRequest("shutdown"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(pingOK());
  EXPECT_EQ(logs.count("started (pid"), 1);
}

// A self-update's part played by a loop of the test: a hand-over to a successor that
// reports, committed; then either the daemon shuts down for it, or the user's stop comes first.
class CommittedHandover : public HandoverTest {
 protected:
  RunOptions withHandoverLoop(bool shutDownForIt) {
    RunOptions o = options();
    o.loops.selfUpdate = [this, shutDownForIt](Manager& m, const std::function<void()>& shutdown) {
      if (!go.arriveAndWait()) return;
      HandoverSpawn spawn = [this](const std::string& key) -> Result<int> {
        usedKey = key;
        if (beforeReport) beforeReport();
        if (auto st = reportHandoverReady(dir(), key, 0, 1); !st) return fail(st.error());
        return 0;
      };
      ASSERT_TRUE(m.saveHandoverResume(dir(), m.resumeSet()));
      handedOver = handOver(m, dir(), spawn, HandoverTiming{.poll = 1ms, .reportWait = 5s});
      committed.fire();
      if (shutDownForIt) shutdown();
    };
    return o;
  }

  test::Gate go;
  std::function<void()> beforeReport;  // while the successor has not reported yet
  Signal committed;
  Status handedOver;
  std::string usedKey;
};

TEST_F(CommittedHandover, TheShutdownLeavesTheLeasesAndTheResumeFileToTheSuccessor) {
  std::string leased = world.addTunnel("Leased", 25001, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  auto daemon = launch(false, withHandoverLoop(true));
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));
  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{"Leased"}, false, "127.0.0.1"}, started));
  go.open();
  ASSERT_EQ(daemon.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon.get());
  EXPECT_TRUE(handedOver) << handedOver.error().message();
  EXPECT_EQ(releaseReason(leased), "");  // detached, not given back
  EXPECT_EQ(readResume(dir()), (std::vector<ResumeEntry>{{leased, "127.0.0.1", "Leased"}}));
  EXPECT_FALSE(fileExists(handoverCancelPath(dir())));
}

// While the successor is still to report, a start is refused (the successor's file would not
// list it) and a stop holds: the successor's file no longer lists the stopped tunnel.
TEST_F(CommittedHandover, DuringTheReportWaitStartsAreRefusedAndStopsHoldForTheSuccessor) {
  std::string kept = world.addTunnel("Kept", 25001);
  world.addTunnel("Stopped", 25002);
  world.addTunnel("Late", 25003);
  auto daemon = launch(false, withHandoverLoop(true));
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));
  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{"Kept", "Stopped"}, false, ""}, started));
  ASSERT_EQ(started.started.size(), 2u);
  Status refused;
  ipc::StopResult stopped;
  Status stopAnswer;
  beforeReport = [&] {
    ipc::StartResult late;
    refused = client().doData("start", ipc::StartArgs{{"Late"}, false, ""}, late);
    stopAnswer = client().doData("stop", ipc::StopArgs{{"Stopped"}, false}, stopped);
  };
  go.open();
  ASSERT_EQ(daemon.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon.get());
  EXPECT_TRUE(handedOver) << handedOver.error().message();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("the daemon is restarting; try again in a moment"), std::string::npos)
      << refused.error().message();
  ASSERT_TRUE(stopAnswer) << stopAnswer.error().message();
  EXPECT_EQ(stopped.stopped.size(), 1u);
  EXPECT_EQ(readResume(dir()), (std::vector<ResumeEntry>{{kept, "", "Kept"}}));
}

TEST_F(CommittedHandover, AStopAskedAfterTheCommitStillWins) {
  std::string leased = world.addTunnel("Leased", 25001, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  auto daemon = launch(false, withHandoverLoop(false));
  ASSERT_TRUE(eventually([&] { return pingOK(); }, 10s));
  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{"Leased"}, false, ""}, started));
  go.open();
  ASSERT_TRUE(committed.waitFor(10s));
  ASSERT_TRUE(handedOver) << handedOver.error().message();
  ASSERT_TRUE(fileExists(resumePath(dir())));

  // `vdft daemon stop` arrives before the daemon has gone for the hand-over.
  EXPECT_TRUE(client().doRequest("shutdown"));
  ASSERT_EQ(daemon.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon.get());
  EXPECT_EQ(releaseReason(leased), "client_stop");
  // The successor is told to give up, and nothing is left for a later daemon to resume.
  EXPECT_EQ(keyIn(handoverCancelPath(dir())), usedKey);
  EXPECT_FALSE(fileExists(resumePath(dir())));
  EXPECT_TRUE(logs.contains("hand-over called off: a stop was asked"));
}

// A user's stop that reaches the daemon only after it settled on the hand-over (accepted just
// before the server closed) cannot hold: the successor runs the tunnels on. It is answered as
// such, never as done, and the daemon's own shutdown is not asked for again.
TEST_F(HandoverTest, AStopAfterTheHandOverSettledIsAnsweredAsNotDone) {
  std::string alpha = world.addTunnel("Alpha", 25001);
  Manager m("1.2.3", world.options());
  ASSERT_TRUE(m.start({"Alpha"}, false, ""));
  ASSERT_TRUE(m.handover().claim());
  ASSERT_TRUE(m.saveHandoverResume(dir(), m.resumeSet()));
  ASSERT_TRUE(m.handover().commit(dir(), newHandoverKey()));
  ASSERT_TRUE(m.handover().settle());
  int shutdowns = 0;
  std::function<void()> shutdown = [&] { ++shutdowns; };
  auto ask = [&](const std::string& cmd, const std::string& args) {
    ipc::Request req;
    req.cmd = cmd;
    req.args = args;
    Signal gone;
    auto r = dispatch(m, shutdown, req, [](std::string_view) { return Status{}; }, gone);
    gone.fire();
    return r;
  };
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"shutdown", ""}, {"stop", R"({"ids":["Alpha"],"all":false})"}}) {
    SCOPED_TRACE(cmd);
    auto r = ask(cmd, args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(std::string(kHandingOverText)), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(shutdowns, 0);
  EXPECT_FALSE(m.handover().stopping());  // the refused stop changed nothing
  EXPECT_TRUE(m.handover().handedOver());
  EXPECT_EQ(m.sessions().size(), 1u);
  EXPECT_EQ(readResume(dir()), (std::vector<ResumeEntry>{{alpha, "", "Alpha"}}));
  m.stopAll();
}

TEST_F(HandoverTest, NoHandOverStartsOnceAStopWasAskedAndAReportThatDoesNotComeKeepsThisDaemon) {
  Manager m("1.2.3", world.options());
  int spawns = 0;
  HandoverSpawn reporting = [&](const std::string& key) -> Result<int> {
    ++spawns;
    EXPECT_TRUE(reportHandoverReady(dir(), key, 0, 0));
    return 0;
  };
  const HandoverTiming fast{.poll = 1ms, .reportWait = 100ms};

  // Silent successor: waited for up to the bound, then called off.
  std::string silentKey;
  HandoverSpawn silent = [&](const std::string& key) -> Result<int> {
    silentKey = key;
    return 0;
  };
  auto st = handOver(m, dir(), silent, fast);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the replacement daemon did not report that it started within 100ms");
  EXPECT_EQ(keyIn(handoverCancelPath(dir())), silentKey);
  EXPECT_FALSE(m.handover().committed());

  // A successor that ended before reporting is not waited for.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  HandoverSpawn exits = [&](const std::string&) -> Result<int> { return static_cast<int>(gone); };
  const HandoverTiming patient{.poll = 1ms, .reportWait = 60s};
  st = handOver(m, dir(), exits, patient);
  ASSERT_FALSE(st);
  // Not the time-out's message: it did not wait out the bound.
  EXPECT_EQ(st.error().message(), "the replacement daemon ended before it reported that it started");

  // One that reported and then ended before this daemon committed (it was held up meanwhile)
  // is not handed anything.
  std::string endedKey;
  HandoverSpawn reportsAndEnds = [&](const std::string& key) -> Result<int> {
    endedKey = key;
    EXPECT_TRUE(reportHandoverReady(dir(), key, static_cast<int>(gone), 0));
    return static_cast<int>(gone);
  };
  st = handOver(m, dir(), reportsAndEnds, patient);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is("no_report"));
  EXPECT_EQ(st.error().message(), "the replacement daemon ended after it reported that it started");
  EXPECT_EQ(keyIn(handoverCancelPath(dir())), endedKey);
  EXPECT_FALSE(m.handover().committed());

  // A spawn failure keeps its text and says where it came from.
  HandoverSpawn broken = [](const std::string&) -> Result<int> { return fail("fork: no memory"); };
  st = handOver(m, dir(), broken, fast);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is("spawn"));
  EXPECT_EQ(st.error().message(), "fork: no memory");

  // After a stop was asked nothing is spawned at all, and no start takes a session in.
  m.askStop();
  st = handOver(m, dir(), reporting, fast);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is("stopping"));
  EXPECT_EQ(spawns, 0);
  EXPECT_FALSE(m.handover().commit(dir(), "k"));
}

// Committed, and the successor ends before the daemon lets go: at the settle the hand-over is
// called off, the leases are not left to nobody, and the undo (the self-update's restore)
// runs once.
TEST_F(HandoverTest, ASuccessorThatEndsAfterTheCommitTakesNothingOver) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  HandoverGate gate;
  ASSERT_TRUE(gate.claim());
  const std::string key = newHandoverKey();
  ASSERT_TRUE(gate.commit(dir(), key, static_cast<int>(child)));
  int undos = 0;
  gate.onSuccessorGone([&] { ++undos; });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  bool calledOff = false;
  EXPECT_FALSE(gate.settle(&calledOff));
  EXPECT_TRUE(calledOff);
  EXPECT_TRUE(gate.successorGone());
  EXPECT_FALSE(gate.handedOver());
  EXPECT_EQ(keyIn(handoverCancelPath(dir())), key);
  gate.runSuccessorGone();
  gate.runSuccessorGone();
  EXPECT_EQ(undos, 1);

  // One whose successor still runs stands, and nothing is undone.
  HandoverGate standing;
  ASSERT_TRUE(standing.claim());
  ASSERT_TRUE(standing.commit(dir(), newHandoverKey(), static_cast<int>(::getpid())));
  standing.onSuccessorGone([&] { ++undos; });
  EXPECT_TRUE(standing.settle(&calledOff));
  EXPECT_FALSE(calledOff);
  standing.runSuccessorGone();
  EXPECT_EQ(undos, 1);
}

TEST_F(HandoverTest, AStopDuringTheReportWaitEndsItAndAShutdownTakesNoNewSession) {
  Manager m("1.2.3", world.options());
  std::string key;
  HandoverSpawn silent = [&](const std::string& k) -> Result<int> {
    key = k;
    return 0;
  };
  auto waiting = std::async(std::launch::async, [&] {
    return handOver(m, dir(), silent, HandoverTiming{.poll = 1ms, .reportWait = 60s});
  });
  ASSERT_TRUE(eventually([&] { return !key.empty(); }, 10s));
  m.askStop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is("stopping"));
  EXPECT_EQ(keyIn(handoverCancelPath(dir())), key);

  world.addTunnel("Alpha");
  m.closeForShutdown();
  auto r = m.start({"Alpha"}, false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to start: Alpha: the daemon is stopping");
  EXPECT_TRUE(m.sessions().empty());
}

}  // namespace
}  // namespace vdft::daemon
