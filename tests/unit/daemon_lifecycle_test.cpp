// The daemon process run in-process: start-up refusal and hand-over, the IPC dispatcher,
// shutdown by request and by signal, the supervisor, the resume file and boot auto-connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <future>
#include <map>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "base/log.hpp"
#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "daemon/fd_limit.hpp"
#include "daemon/lifecycle.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "support/daemon_fakes.hpp"
#include "support/process_log.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::daemon {
namespace {

using LogLines = test::ProcessLogLines;

using namespace std::chrono_literals;
using test::DaemonWorld;

// launch() calls run() on a second thread of the test process, so a test can watch the captured
// log, talk over IPC and signal its own pid while the daemon works.
class DaemonRunTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }

  // The executable path lies in the world's home, where the removal of the .old file is checked.
  // The short intervals make a hand-over poll every 20 ms for up to 5 s.
  RunOptions options() {
    RunOptions o;
    o.dir = world.home.configDir();
    o.executable = world.home.path() + "/vdft";
    o.manager = world.options();
    o.timing.handoffPoll = 20ms;
    o.timing.handoffWait = 5s;
    o.timing.bootstrapFirst = 20ms;
    o.timing.bootstrapMax = 50ms;
    return o;
  }
  // The future comes from std::async, so its destructor blocks until run() returns. A test
  // therefore has to end the daemon by request or signal before the future goes out of scope.
  std::future<Status> launch(bool handoff = false) {
    return std::async(std::launch::async, [this, handoff] { return run("1.2.3", handoff, options()); });
  }
  bool pingOK() { return ipc::ping(world.home.configDir()).has_value(); }
  // Polls every 10 ms until the ping result equals want, and gives up with false at the limit. The
  // steady clock keeps the deadline unaffected by changes to the wall clock.
  bool waitPing(bool want, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pingOK() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ipc::Client client() {
    auto c = ipc::Client::dial(world.home.configDir());
    EXPECT_TRUE(c);
    return *c;
  }
  // The reason must match as well as the flag, so a lease that ended in another way does not count
  // as given back by a stop.
  bool released(const std::string& tunnelId) {
    for (const auto& l : world.sim.state->leases()) {
      if (l.tunnelId == tunnelId && l.released && l.releaseReason == "client_stop") return true;
    }
    return false;
  }

  DaemonWorld world;
  LogLines logs;
};

// The checks depend on their order: the session started early on must survive the bad commands and
// the empty stop, so that the shutdown still has a lease to release.
TEST_F(DaemonRunTest, ServesIpcRefusesASecondDaemonAndShutsDownOnRequest) {
  std::string leased = world.addTunnel("Leased", 25001, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  // An executable left behind by an update is removed at start.
  ASSERT_TRUE(writeFile(world.home.path() + "/vdft.old", "old", 0700));
  auto daemon = launch();
  ASSERT_TRUE(logs.waitFor("vdft daemon v1.2.3 started (pid "));
  ASSERT_TRUE(waitPing(true));
  EXPECT_FALSE(fileExists(world.home.path() + "/vdft.old"));
  struct stat st{};
  ASSERT_EQ(::stat(ipc::infoPath(world.home.configDir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second daemon is refused at once.
  auto second = run("1.2.3", false, options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "daemon already running");

  auto c = client();
  ipc::StartResult started;
  ASSERT_TRUE(c.doData("start", ipc::StartArgs{{"leased"}, false, ""}, started));
  ASSERT_EQ(started.started.size(), 1u);
  ipc::ListResult list;
  ASSERT_TRUE(c.doData("list", list));
  EXPECT_EQ(list.sessions.size(), 1u);
  ipc::StatusInfo status;
  ASSERT_TRUE(c.doData("status", status));
  EXPECT_EQ(status.version, "1.2.3");
  EXPECT_EQ(status.sessions, 1);

  // Bad input answers with an error and leaves the daemon as it was.
  struct Case {
    std::string cmd, args, error;
  };
  for (const auto& k : std::vector<Case>{
           {"bogus", "", "unknown command: bogus"},
           {"start", "", ""},  // the decoder's own text
           {"start", R"({"selectors":5})", ""},
           {"start", R"({"selectors":["nothing"]})", "no matching enabled tunnels"},
           {"logs", R"({"id":"zz"})", "no such session: zz"},
       }) {
    auto r = c.exchange(k.cmd, k.args);
    ASSERT_FALSE(r) << k.cmd << " " << k.args;
    if (!k.error.empty()) EXPECT_EQ(r.error().message(), k.error);
    else EXPECT_FALSE(r.error().message().empty());
  }
  // A stop without arguments selects nothing, rather than everything, so the session count stays
  // at one.
  ipc::StopResult none;
  ASSERT_TRUE(c.doData("stop", none));
  EXPECT_TRUE(none.stopped.empty());
  ASSERT_TRUE(c.doData("list", list));
  EXPECT_EQ(list.sessions.size(), 1u);

  // The reply must reach the client before the daemon goes down, otherwise this request would
  // report an error although the shutdown worked.
  auto bye = c.doRequest("shutdown");
  EXPECT_TRUE(bye) << bye.error().message();
  ASSERT_EQ(daemon.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon.get());
  EXPECT_FALSE(fileExists(ipc::infoPath(world.home.configDir())));
  EXPECT_TRUE(released(leased));
  EXPECT_TRUE(logs.contains("vdft daemon stopped"));
}

TEST_F(DaemonRunTest, TerminateSignalStopsSessionsAndReleasesLeases) {
  std::string leased = world.addTunnel("Leased", 25002, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  auto daemon = launch();
  ASSERT_TRUE(logs.waitFor("vdft daemon v1.2.3 started"));  // signals are subscribed by then
  ASSERT_TRUE(waitPing(true));
  ipc::StartResult started;
  ASSERT_TRUE(client().doData("start", ipc::StartArgs{{"Leased"}, false, ""}, started));
  // The signal goes to the whole test process. Without the daemon's subscription, SIGTERM's
  // default action would end the test program, hence the wait for the start line above.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(daemon.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon.get());
  EXPECT_TRUE(released(leased));
  EXPECT_FALSE(fileExists(ipc::infoPath(world.home.configDir())));
}

TEST_F(DaemonRunTest, HandoffWaitsForThePredecessorToGo) {
  auto first = launch();
  ASSERT_TRUE(logs.waitFor("started (pid"));
  ASSERT_TRUE(waitPing(true));
  std::string firstToken = client().info().token;

  auto successor = launch(/*handoff=*/true);
  // At a poll interval of 20 ms this leaves room for about five polls, so the successor has had
  // the chance to wrongly take over or give up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(successor.wait_for(0ms), std::future_status::timeout);  // still waiting
  EXPECT_TRUE(client().doRequest("shutdown"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());

  // The first daemon has already returned, so an answer here can come from the successor alone.
  ASSERT_TRUE(waitPing(true));
  auto c = client();
  EXPECT_NE(c.info().token, firstToken);
  EXPECT_TRUE(c.doRequest("shutdown"));
  ASSERT_EQ(successor.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(successor.get());
}

TEST_F(DaemonRunTest, ResumeFileIsConsumedAtStart) {
  std::string id = world.addTunnel("Alpha");
  ASSERT_TRUE(writeResume(world.home.configDir(), {{id, ""}, {"0123456789abcdef", ""}}));
  auto daemon = launch();
  ASSERT_TRUE(logs.waitFor("resume: reconnected 1 session(s) after update"));
  EXPECT_FALSE(fileExists(resumePath(world.home.configDir())));
  ASSERT_TRUE(waitPing(true));
  ipc::ListResult list;
  ASSERT_TRUE(client().doData("list", list));
  ASSERT_EQ(list.sessions.size(), 1u);
  EXPECT_EQ(list.sessions[0].label, "Alpha");
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(daemon.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon.get());
}

TEST_F(DaemonRunTest, ResumeOfVanishedTunnelsOrACorruptFileKeepsRunning) {
  world.addTunnel("Alpha");
  Manager m("1.2.3", world.options());
  const std::string dir = world.home.configDir();

  ASSERT_TRUE(writeResume(dir, {{"ffffffffdeadbeef", ""}}));
  EXPECT_TRUE(resumeConnect(m, dir));  // nothing left to retry
  EXPECT_TRUE(logs.contains("resume: no matching enabled tunnels"));
  EXPECT_FALSE(fileExists(resumePath(dir)));

  for (std::string corrupt : {"{not json", R"({"ids":["a"]})", R"(["a", 5])", R"([{"local_host":"127.0.0.2"}])",
                              R"([{"tunnel_id":"a","local_host":7}])"}) {
    ASSERT_TRUE(writeFile(resumePath(dir), corrupt, 0600));
    EXPECT_TRUE(readResume(dir).empty()) << corrupt;
    resumeConnect(m, dir);
    EXPECT_FALSE(fileExists(resumePath(dir))) << corrupt;
  }
  EXPECT_TRUE(m.list().empty());
  EXPECT_EQ(logs.count("resume:"), 1);
}

TEST_F(DaemonRunTest, AResumeThatMeetsAnApiErrorKeepsItsFileUntilTheTunnelsAreBack) {
  std::string alpha = world.addTunnel("Alpha", 25001, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  std::string beta = world.addTunnel("Beta", 25002);
  const std::string dir = world.home.configDir();
  ASSERT_TRUE(writeResume(dir, {{alpha, "127.0.0.5"}, {beta, ""}, {"ffffffffdeadbeef", ""}}));
  // The successor's first starts meet a service that does not answer.
  sim::Fault down;
  down.method = "GET";
  down.pathPrefix = "/api/agent/tunnels";
  down.status = 503;
  down.body = R"({"error":"maintenance"})";
  world.sim.state->addFault(down);

  auto daemon = launch();
  [&] {
    ASSERT_TRUE(logs.waitFor("resume: maintenance"));
    // Nothing is lost meanwhile: the file still lists every tunnel, local hosts included.
    EXPECT_EQ(readResume(dir), (std::vector<ResumeEntry>{{alpha, "127.0.0.5"}, {beta, ""}, {"ffffffffdeadbeef", ""}}));

    // Once the service answers, the retry brings them back, each on its local host.
    world.sim.state->clearFaults();
    // (The attempt under way may already have started some; the file lists what is left.)
    ASSERT_TRUE(vdft::testing::eventually([&] { return !fileExists(resumePath(dir)); }, 10s));
    EXPECT_TRUE(logs.waitFor("resume: reconnected "));
    ASSERT_TRUE(waitPing(true));
    EXPECT_FALSE(fileExists(resumePath(dir)));
    ipc::ListResult list;
    ASSERT_TRUE(client().doData("list", list));
    ASSERT_EQ(list.sessions.size(), 2u);
    std::map<std::string, std::string> hosts;
    for (const auto& s : list.sessions) hosts[s.label] = s.preferredLocalHost;
    EXPECT_EQ(hosts, (std::map<std::string, std::string>{{"Alpha", "127.0.0.5"}, {"Beta", "127.0.0.1"}}));
  }();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(daemon.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon.get());
}

TEST_F(DaemonRunTest, TunnelsThatFailToStartStayInTheResumeFileAndAreRetried) {
  std::string alpha = world.addTunnel("Alpha", 25001);
  std::string beta = world.addTunnel("Beta", 25002);
  Manager m("1.2.3", world.options());
  const std::string dir = world.home.configDir();
  ASSERT_TRUE(writeResume(dir, {{alpha, ""}, {beta, "127.0.0.6"}}));
  // Beta's relay refuses it the first time.
  std::atomic<int> betaStarts{0};
  world.runners.setStartHook([&](const RunnerParams& p) -> Status {
    if (p.spec.label == "Beta" && betaStarts++ == 0) return fail("relay refused the hello");
    return {};
  });
  EXPECT_FALSE(resumeConnect(m, dir));
  // Named as the service lists it, so that a stop by name finds it before it runs again.
  EXPECT_EQ(readResume(dir), (std::vector<ResumeEntry>{{beta, "127.0.0.6", "Beta"}}));
  EXPECT_EQ(m.sessions().size(), 1u);

  // The retry, on a stop signal that never fires here, ends once nothing is left.
  DaemonTiming t;
  t.bootstrapFirst = 1ms;
  t.bootstrapMax = 2ms;
  auto retry = std::async(std::launch::async, [&] { retryResume(m, dir, t); });
  if (retry.wait_for(10s) != std::future_status::ready) m.stopUpdate().fire();
  retry.get();
  EXPECT_FALSE(fileExists(resumePath(dir)));
  auto s = m.findSession("Beta");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info(false).preferredLocalHost, "127.0.0.6");
  EXPECT_TRUE(m.resumePending().empty());
  m.stopAll();
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A stop names a tunnel still owed to a resume the way it names a session: by session ID, a
// prefix of the tunnel ID, its name or its label. The tunnel is dropped from the file (and
// reported stopped), so no retry brings it back; the others stay owed.
TEST_F(DaemonRunTest, StoppingATunnelStillToResumeDropsItByEveryNameASessionHas) {
  const std::string longName = "A tunnel name longer than a label";
  std::string alpha = world.addTunnel("Alpha", 25001);
  std::string beta = world.addTunnel(longName, 25002);
  std::string nameless = world.addTunnel("", 25003);
  const std::string dir = world.home.configDir();
  const ipc::SendLine send = [](std::string_view) -> Status { return {}; };
  struct Case {
    std::string name;
    std::string selector;  // "" = the tunnel's session ID
    std::string tunnel;
    bool namedInFile;      // the file already had the name (a predecessor wrote it)
  };
  const std::vector<Case> cases = {
      {"session ID", "", beta, false},
      {"tunnel ID prefix, in capitals", upper(beta.substr(0, 10)), beta, false},
      {"name as the service lists it, other case", upper(longName), beta, false},
      {"name from the predecessor's file, before any attempt", "alpha", alpha, true},
      {"label (name cut to 24 bytes)", longName.substr(0, 24), beta, false},
      {"label of a nameless tunnel (ID cut to 12 bytes)", nameless.substr(0, 12), nameless, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m("1.2.3", world.options());
    std::vector<ResumeEntry> owed{{alpha, "", c.namedInFile ? "Alpha" : ""}, {beta, ""}, {nameless, ""}};
    ASSERT_TRUE(writeResume(dir, owed));
    world.runners.setStartHook([](const RunnerParams&) -> Status { return fail("relay refused the hello"); });
    if (c.namedInFile) {
      m.setResumePending(readResume(dir), dir);  // as read at start, before the first attempt
    } else {
      EXPECT_FALSE(resumeConnect(m, dir));
      ASSERT_EQ(readResume(dir).size(), 3u);
    }
    const std::string selector = c.selector.empty() ? ipc::sessionID(c.tunnel) : c.selector;
    Signal gone;
    ipc::Request stop{"stop", "", Json{{"ids", {selector}}}.dump()};
    auto r = dispatch(m, [] {}, stop, send, gone);
    ASSERT_TRUE(r) << r.error().message();
    ipc::StopResult res;
    ASSERT_TRUE(ipc::decodeRecord(r->data, res));
    EXPECT_EQ(res.stopped, (std::vector<std::string>{ipc::sessionID(c.tunnel)}));
    std::vector<std::string> left;
    for (const auto& e : readResume(dir)) left.push_back(e.tunnelID);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(std::count(left.begin(), left.end(), c.tunnel), 0);
    // The retry, with the service answering and the relay accepting now, brings back only
    // what is still owed.
    world.runners.setStartHook(nullptr);
    EXPECT_TRUE(resumeOnce(m, dir));
    EXPECT_EQ(m.sessions().size(), 2u);
    EXPECT_FALSE(m.findSession(ipc::sessionID(c.tunnel)));
    m.stopAll();
  }

  // "all" drops every one of them.
  Manager m("1.2.3", world.options());
  ASSERT_TRUE(writeResume(dir, {{alpha, ""}, {beta, ""}}));
  world.runners.setStartHook([](const RunnerParams&) -> Status { return fail("relay refused the hello"); });
  EXPECT_FALSE(resumeConnect(m, dir));
  Signal gone;
  ipc::Request stopAll{"stop", "", R"({"all":true})"};
  ASSERT_TRUE(dispatch(m, [] {}, stopAll, send, gone));
  EXPECT_FALSE(fileExists(resumePath(dir)));
  EXPECT_TRUE(resumeOnce(m, dir));
  // A user's shutdown (no arguments, or an older front end's) ends what was owed as well; a
  // refresh's (keep_pending) leaves it for the daemon that follows.
  struct Bye {
    const char* args;
    std::size_t left;
  };
  for (const Bye& b : {Bye{"", 0}, Bye{R"({"keep_pending":false})", 0}, Bye{R"({"keep_pending":true})", 1},
                       Bye{"[1]", 0}}) {
    SCOPED_TRACE(b.args);
    ASSERT_TRUE(writeResume(dir, {{alpha, ""}}));
    Manager next("1.2.3", world.options());
    EXPECT_FALSE(resumeConnect(next, dir));
    ipc::Request bye{"shutdown", "", b.args};
    ASSERT_TRUE(dispatch(next, [] {}, bye, send, gone));
    EXPECT_EQ(readResume(dir).size(), b.left);
    (void)clearResume(dir);
  }
}

// Entries whose names are not known yet (an older daemon's file, and a service that could not
// be asked at the first attempt): a stop by name or label is kept, and applied as soon as an
// attempt learns the names, before anything starts.
TEST_F(DaemonRunTest, AStopByNameOfATunnelWhoseNameIsNotKnownYetHoldsOnceItIs) {
  LogLines logs;
  std::string alpha = world.addTunnel("Alpha", 25001);
  std::string beta = world.addTunnel("Beta", 25002);
  const std::string dir = world.home.configDir();
  const ipc::SendLine send = [](std::string_view) -> Status { return {}; };
  ASSERT_TRUE(writeResume(dir, {{alpha, ""}, {beta, ""}}));
  sim::Fault down;
  down.method = "GET";
  down.pathPrefix = "/api/agent/tunnels";
  down.status = 503;
  world.sim.state->addFault(down);
  Manager m("1.2.3", world.options());
  EXPECT_FALSE(resumeConnect(m, dir));
  ASSERT_EQ(m.resumePending().size(), 2u);

  Signal gone;
  ipc::Request stop{"stop", "", Json{{"ids", {"alpha"}}}.dump()};
  ASSERT_TRUE(dispatch(m, [] {}, stop, send, gone));
  world.sim.state->clearFaults();
  EXPECT_TRUE(resumeOnce(m, dir));
  EXPECT_FALSE(m.findSession(ipc::sessionID(alpha)));
  EXPECT_TRUE(m.findSession(ipc::sessionID(beta)));
  EXPECT_TRUE(logs.contains("resume: Alpha was stopped while it waited to be resumed; not starting it"));
  EXPECT_FALSE(fileExists(resumePath(dir)));
  m.stopAll();
}

TEST(ResumeFile, WrittenPrivatelyWithLocalHostsReadInBothFormsAndRemovedWhenEmpty) {
  test::TempDir dir;
  const std::vector<ResumeEntry> entries{{"a1", ""}, {"b2", "192.168.1.20"}};
  ASSERT_TRUE(writeResume(dir.path(), entries));
  struct stat st{};
  ASSERT_EQ(::stat(resumePath(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readResume(dir.path()), entries);
  EXPECT_EQ(*parseJson(*readFile(resumePath(dir.path()))),
            Json::parse(R"([{"tunnel_id":"a1"},{"tunnel_id":"b2","local_host":"192.168.1.20"}])"));
  // The form earlier daemons wrote (bare ids), and the two mixed.
  ASSERT_TRUE(writeFile(resumePath(dir.path()), R"(["a1", {"tunnel_id":"b2","local_host":"192.168.1.20"}])", 0600));
  EXPECT_EQ(readResume(dir.path()), entries);
  ASSERT_TRUE(writeFile(resumePath(dir.path()), R"(["a1","b2"])", 0600));
  EXPECT_EQ(readResume(dir.path()), (std::vector<ResumeEntry>{{"a1", ""}, {"b2", ""}}));
  ASSERT_TRUE(writeResume(dir.path(), {}));
  EXPECT_FALSE(fileExists(resumePath(dir.path())));
  ASSERT_TRUE(writeResume(dir.path(), {}));  // a missing file is not an error
}

TEST_F(DaemonRunTest, BootAutoConnectOnlyInThePinnedWorkspace) {
  world.addTunnel("Alpha");
  world.addTunnel("Beta", 25009);
  Manager m("1.2.3", world.options());

  // Nothing configured: nothing starts.
  autoConnectBoot(m);
  EXPECT_TRUE(m.list().empty());

  // First boot pins the current workspace and starts the selection.
  auto s = config::LoadSettings();
  s.BootTunnels = {"beta"};
  ASSERT_TRUE(config::SaveSettings(s));
  autoConnectBoot(m);
  EXPECT_EQ(config::LoadSettings().BootWorkspaceID, "personal");
  ASSERT_EQ(m.list().size(), 1u);
  EXPECT_TRUE(logs.contains("boot autoconnect: started 1 session(s)"));
  m.stopAll();

  // Signed in to another workspace: the pinned selection stays off.
  world.signIn("team-b");
  // Loaded again because autoConnectBoot has saved the pinned workspace since; writing back the
  // older copy would erase it.
  s = config::LoadSettings();
  s.BootAll = true;
  ASSERT_TRUE(config::SaveSettings(s));
  autoConnectBoot(m);
  EXPECT_TRUE(m.list().empty());
  EXPECT_EQ(config::LoadSettings().BootWorkspaceID, "personal");

  // No workspace in the credentials: nothing starts, nothing is pinned.
  auto c = config::Load();
  c->WorkspaceID.clear();
  ASSERT_TRUE(config::Save(*c));
  // BootAll is still set and the pin is now gone, so the missing workspace id is the one thing
  // left that can hold the start back.
  s.BootWorkspaceID.clear();
  ASSERT_TRUE(config::SaveSettings(s));
  autoConnectBoot(m);
  EXPECT_TRUE(m.list().empty());
  EXPECT_EQ(config::LoadSettings().BootWorkspaceID, "");
}

TEST(Supervisor, RestartsFailedDaemonsAndEndsOnRequestedShutdown) {
  LogLines logs;
  Signal ctx;
  int runs = 0;
  auto st = supervise(
      ctx, "1.2.3", 5ms, [] { return false; },
      [&](const std::string& v, bool handoff) -> Status {
        EXPECT_EQ(v, "1.2.3");
        EXPECT_FALSE(handoff);
        // Runs 1 and 2 fail and run 3 returns success, which ends supervise(); hence three runs
        // but two retry messages.
        return ++runs < 3 ? fail("boom") : Status{};
      });
  EXPECT_TRUE(st);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(logs.count("supervised daemon failed: boom; retrying"), 2);
}

TEST(Supervisor, WaitsWhileAnotherDaemonAnswersAndEndsWithItsContext) {
  Signal ctx;
  std::atomic<int> pings{0};
  int runs = 0;
  auto fut = std::async(std::launch::async, [&] {
    return supervise(
        ctx, "1.2.3", 5ms, [&] { return ++pings > 0; },
        [&](const std::string&, bool) -> Status {
          ++runs;
          return {};
        });
  });
  while (pings.load() < 3) std::this_thread::sleep_for(1ms);
  // Three pings prove that supervise() keeps polling while the probe answers true, so the signal
  // is what ends the loop.
  ctx.fire();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(runs, 0);
}

// The flag decides first: when true, even an accept error counts as a normal end. When false, even
// a success status becomes an error, with the cause appended if present.
TEST(ServeResult, Classification) {
  EXPECT_TRUE(classifyServeResult(fail("accept: closed"), true));
  EXPECT_TRUE(classifyServeResult(Status{}, true));
  auto withCause = classifyServeResult(fail("accept tcp 127.0.0.1:1: too many open files"), false);
  ASSERT_FALSE(withCause);
  EXPECT_EQ(withCause.error().message(), "ipc server stopped unexpectedly: accept tcp 127.0.0.1:1: too many open files");
  auto bare = classifyServeResult(Status{}, false);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "ipc server stopped unexpectedly");
}

TEST(RetryUntilSuccess, DoublesTheDelayUpToTheMaximumAndStopsOnSignal) {
  Signal stop;
  int attempts = 0;
  std::vector<std::string> reported;
  // Attempts 1 to 3 fail and are reported, attempt 4 succeeds and is not, hence four attempts and
  // three messages.
  EXPECT_TRUE(retryUntilSuccess(stop, 1ms, 4ms, [&]() -> Status { return ++attempts < 4 ? fail("no") : Status{}; },
                                [&](const Error& e) { reported.push_back(e.message()); }));
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(reported.size(), 3u);
  stop.fire();
  // With the signal already fired, a call that never succeeds returns false instead of looping for
  // ever. The report callback may be empty.
  EXPECT_FALSE(retryUntilSuccess(stop, 1ms, 4ms, [&]() -> Status { return fail("never"); }, {}));
}

TEST(FdLimit, TargetIsTheHardLimitWithinTheSystemsMaximum) {
  struct Case {
    const char* name;
    FdLimits current;
    std::uint64_t systemMax, target;
  };
  const Case cases[] = {
      {"common default", {1024, 524288}, 1048576, 524288},
      {"already at the hard limit", {524288, 524288}, 1048576, 524288},
      {"unlimited hard limit: the system's maximum", {1024, kNoFdLimit}, 1048576, 1048576},
      {"hard limit above the system's maximum", {1024, 4194304}, 1048576, 1048576},
      {"unknown maximum, unlimited hard limit", {1024, kNoFdLimit}, kNoFdLimit, kNoFdLimit},
      {"never lowered", {2048, 1024}, 1048576, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fdLimitTarget(c.current, c.systemMax), c.target);
  }
}

TEST(FdLimit, OneLineSaysWhatHappened) {
  EXPECT_EQ(fdLimitLine({1024, 524288}, 524288, 524288, ""), "open files limit 524288 (raised from 1024)");
  EXPECT_EQ(fdLimitLine({4096, 4096}, 4096, 4096, ""), "open files limit 4096");
  EXPECT_EQ(fdLimitLine({1024, kNoFdLimit}, kNoFdLimit, kNoFdLimit, ""), "open files limit unlimited (raised from 1024)");
  EXPECT_EQ(fdLimitLine({1024, 524288}, 524288, 1024, "Operation not permitted"),
            "open files limit 1024 (could not raise to 524288: Operation not permitted)");
}

TEST(FdLimit, RaisesThisProcesssSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string line = raiseFdLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GT(now.rlim_cur, 256u);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  EXPECT_EQ(line.rfind("open files limit ", 0), 0u) << line;
  EXPECT_NE(line.find("(raised from 256)"), std::string::npos) << line;
}

}  // namespace
}  // namespace vdft::daemon
