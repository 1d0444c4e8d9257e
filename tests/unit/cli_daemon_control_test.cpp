// Keeping the daemon at the front end's version: the version relation, the refresh that
// starts every session again, and the refusals — with replaced collaborators and in-process
// IPC servers standing in for daemon processes.
#include <gtest/gtest.h>

#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "cli/command.hpp"
#include "cli/daemon_control.hpp"
#include "cli/daemon_link.hpp"
#include "daemon/handover.hpp"
#include "platform/process.hpp"
#include "support/tunnel_fixtures.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "support/front_fake_daemon.hpp"

namespace vdft::cli {
namespace {

using test::FakeDaemon;
using namespace std::chrono_literals;

class DaemonControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setColorEnabled(false);
    setOutput(&out_);
    setTermWidthOverride(100);
  }
  void TearDown() override {
    setOutput(nullptr);
    setTermWidthOverride(0);
  }
  std::ostringstream out_;
};

ipc::SessionInfo session(std::string id, std::string label, std::string localHost = "",
                         std::string preferred = "") {
  ipc::SessionInfo s;
  s.id = std::move(id);
  s.label = std::move(label);
  s.localHost = std::move(localHost);
  s.preferredLocalHost = std::move(preferred);
  return s;
}

ipc::Client clientWithToken(std::string token) {
  ipc::DaemonInfo i;
  i.addr = "127.0.0.1:1";
  i.token = std::move(token);
  return ipc::Client(i);
}

ipc::StatusInfo status(std::string version) {
  ipc::StatusInfo s;
  s.version = std::move(version);
  return s;
}

TEST(DaemonVersion, Relation) {
  struct Case {
    std::string cli, daemon;
    VersionRelation want;
  };
  for (const auto& c : std::vector<Case>{{"0.3.10", "0.3.9", VersionRelation::cliNewer},
                                         {"0.3.9", "0.3.10", VersionRelation::daemonNewer},
                                         {"0.3.10", "0.3.10", VersionRelation::same},
                                         {"v0.3.10", "0.3.10", VersionRelation::same},
                                         {"dev", "0.3.10", VersionRelation::unknown},
                                         {"0.3.10", "dev", VersionRelation::unknown},
                                         {"", "0.3.10", VersionRelation::unknown},
                                         {"0.3.10", "", VersionRelation::unknown},
                                         {"1.0.0", "0.99.99", VersionRelation::cliNewer}}) {
    EXPECT_EQ(compareDaemonVersion(c.cli, c.daemon), c.want) << c.cli << " vs " << c.daemon;
  }
}

// A synchronizeDaemon whose daemon reports `before` and, after a refresh, `after`.
struct SyncFakes {
  std::string before, after;
  bool elevated = false;
  Result<RestartResult> restartResult = RestartResult{};
  int restarts = 0;
  bool dialFails = false;

  DaemonControl control() {
    DaemonControl c;
    c.version = "0.3.10";
    c.readStatus = [this](const ipc::Client& cl) -> Result<ipc::StatusInfo> {
      return status(cl.info().token == "new" ? after : before);
    };
    c.restart = [this](const ipc::Client&) {
      ++restarts;
      return restartResult;
    };
    c.dial = [this]() -> Result<ipc::Client> {
      if (dialFails) return fail("open daemon.json: no such file or directory");
      return clientWithToken("new");
    };
    c.elevated = [this] { return elevated; };
    return c;
  }
};

TEST_F(DaemonControlTest, SameOrUnknownVersionsKeepTheDaemon) {
  for (std::string v : {"0.3.10", "dev", ""}) {
    SyncFakes f{v, v};
    auto r = synchronizeDaemon(clientWithToken("old"), f.control());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->info().token, "old");
    EXPECT_EQ(f.restarts, 0);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DaemonControlTest, NewerDaemonIsRefused) {
  SyncFakes f{"0.3.11", "0.3.11"};
  auto r = synchronizeDaemon(clientWithToken("old"), f.control());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Veldrift was updated while this window was open; close and reopen it, then try again");
  EXPECT_EQ(f.restarts, 0);
}

TEST_F(DaemonControlTest, OlderDaemonIsRefreshedAndTheNewClientReturned) {
  SyncFakes f{"0.3.9", "0.3.10"};
  f.restartResult = RestartResult{2, {"Voice: failed to start: port busy"}};
  auto r = synchronizeDaemon(clientWithToken("old"), f.control());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info().token, "new");
  EXPECT_EQ(f.restarts, 1);
  EXPECT_EQ(out_.str(),
            "Refreshing Veldrift in the background (v0.3.9 -> v0.3.10)... ✓\n"
            "  ✗ Voice: failed to start: port busy\n"
            "Reconnected 2 session(s).\n");
}

TEST_F(DaemonControlTest, RefreshFailures) {
  struct Case {
    const char* name;
    std::function<void(SyncFakes&)> setup;
    std::string error;
    std::string output;
  };
  const std::string refreshing = "Refreshing Veldrift in the background (v0.3.9 -> v0.3.10)... ";
  std::vector<Case> cases = {
      {"sudo", [](SyncFakes& f) { f.elevated = true; },
       "close this administrator session and run Veldrift again from your normal user account", ""},
      {"restart fails", [](SyncFakes& f) { f.restartResult = fail("could not start Veldrift again: boom"); },
       "could not refresh Veldrift in the background: could not start Veldrift again: boom", refreshing + "✗\n"},
      {"no new daemon file", [](SyncFakes& f) { f.dialFails = true; },
       "could not reconnect to Veldrift after the refresh: open daemon.json: no such file or directory",
       refreshing + "✓\n"},
      {"still old afterwards", [](SyncFakes& f) { f.after = "0.3.9"; },
       "Veldrift did not finish refreshing; close and reopen it, then try again", refreshing + "✓\n"},
  };
  for (auto& c : cases) {
    out_.str("");
    SyncFakes f{"0.3.9", "0.3.10"};
    c.setup(f);
    auto r = synchronizeDaemon(clientWithToken("old"), f.control());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(out_.str(), c.output) << c.name;
  }
}

TEST_F(DaemonControlTest, StatusFailureIsWrapped) {
  DaemonControl c;
  c.version = "0.3.10";
  c.readStatus = [](const ipc::Client&) -> Result<ipc::StatusInfo> { return fail("EOF"); };
  auto r = synchronizeDaemon(clientWithToken("old"), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not check the Veldrift background service: EOF");
}

// Whatever answers at the daemon's address is compared and shown by its version: a text
// that is no version is refused before either ("" and "dev" are the daemon's own forms).
TEST_F(DaemonControlTest, AStatusVersionThatIsNoVersionIsRefused) {
  std::string version;
  FakeDaemon d("1.0.0", [&](const ipc::Request& r, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
    if (r.cmd == "status") return test::dataResponse(status(version));
    return fail("unexpected " + r.cmd);
  });
  for (const std::string& v : std::vector<std::string>{"0.3.10", "dev", ""}) {
    version = v;
    auto st = readDaemonStatus(d.client());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->version, v);
  }
  const std::string refused = "the background daemon reported an invalid version; run 'vdft daemon stop' and try again";
  for (const std::string& v : std::vector<std::string>{"9.9.9\x1b[2J", "0.3.10\n\x1b]0;x\x07", std::string(80, '1')}) {
    version = v;
    auto st = readDaemonStatus(d.client());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), refused);
  }
  DaemonControl c;
  c.version = "0.3.10";
  auto r = synchronizeDaemon(d.client(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not check the Veldrift background service: " + refused);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DaemonControlTest, DaemonRestartCommand) {
  int restarts = 0;
  auto control = [&](std::optional<std::string> daemonVersion) {
    DaemonControl c;
    c.version = "0.3.10";
    c.find = [daemonVersion]() -> std::optional<ipc::Client> {
      if (!daemonVersion) return std::nullopt;
      return clientWithToken("old");
    };
    c.readStatus = [daemonVersion](const ipc::Client&) -> Result<ipc::StatusInfo> { return status(*daemonVersion); };
    c.restart = [&](const ipc::Client&) -> Result<RestartResult> {
      ++restarts;
      return RestartResult{1, {}};
    };
    return c;
  };

  ASSERT_TRUE(daemonRestart(control(std::nullopt)));
  EXPECT_EQ(out_.str(), "Daemon not running.\n");

  // One that holds its port without answering is not "not running", and nothing is restarted.
  out_.str("");
  DaemonControl frozen = control("0.3.10");
  frozen.find = []() -> Result<std::optional<ipc::Client>> {
    return fail(Error("the background daemon is not responding", "not_responding"));
  };
  auto st0 = daemonRestart(frozen);
  ASSERT_FALSE(st0);
  EXPECT_EQ(st0.error().message(), "the background daemon is not responding");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(restarts, 0);

  out_.str("");
  auto st = daemonRestart(control("0.4.0"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Veldrift was updated while this window was open; close and reopen it before restarting the background "
            "service");
  EXPECT_EQ(restarts, 0);

  // Same version (and dev) still restart: that is what the command is for.
  for (std::string v : {"0.3.10", "dev"}) {
    out_.str("");
    ASSERT_TRUE(daemonRestart(control(v)));
    EXPECT_EQ(out_.str(), "Restarting daemon (v" + v + " -> v0.3.10)... ✓\nReconnected 1 session(s).\n");
  }
  EXPECT_EQ(restarts, 2);

  out_.str("");
  DaemonControl failing = control("0.3.10");
  failing.restart = [](const ipc::Client&) -> Result<RestartResult> {
    return fail("Veldrift did not finish closing in time; close any other Veldrift window and try again");
  };
  st = daemonRestart(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Veldrift did not finish closing in time; close any other Veldrift window and try again");
  EXPECT_EQ(out_.str(), "Restarting daemon (v0.3.10 -> v0.3.10)... ✗\n");
}

// The restart with two in-process daemons: the old one lists its sessions and shuts down;
// the new one receives one start per session, with the local host each should keep.
TEST_F(DaemonControlTest, RestartPreservesSessionsAndTheirLocalHosts) {
  std::vector<ipc::SessionInfo> sessions = {session("aaaa1111", "Web", "127.0.0.1"),
                                            session("bbbb2222", "Lan game", "192.168.1.20"),
                                            session("cccc3333", "Chosen", "10.0.0.5", "10.0.0.9"),
                                            session("dddd4444", "Broken"), session("eeee5555", "Gone")};
  auto old = std::make_unique<FakeDaemon>("0.3.9", [&](const ipc::Request& r, const ipc::SendLine&,
                                                       Signal&) -> Result<ipc::Response> {
    if (r.cmd == "list") return test::dataResponse(ipc::ListResult{sessions});
    return ipc::Response{};
  });
  std::unique_ptr<FakeDaemon> fresh;
  auto freshHandler = [](const ipc::Request& r, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
    ipc::StartArgs a;
    if (auto st = ipc::decodeRecord(r.args, a); !st) return fail(st.error());
    if (a.selectors.at(0) == "dddd4444") return test::dataResponse(ipc::StartResult{{}, {"failed to start: busy"}});
    if (a.selectors.at(0) == "eeee5555") return fail("no matching enabled tunnels");
    ipc::SessionInfo s;
    s.id = a.selectors.at(0);
    return test::dataResponse(ipc::StartResult{{s}, {}});
  };

  RestartDeps deps;
  deps.timing = {5ms, 2s, 3s};
  deps.exited = [](int) { return true; };
  std::optional<std::chrono::milliseconds> budget;
  deps.ping = [&] {
    // The old daemon goes away a moment after being told to shut down.
    for (const auto& r : old->requests())
      if (r.cmd == "shutdown" && !old->closed()) old->close();
    return !old->closed();
  };
  deps.ensureRunning = [&](std::chrono::milliseconds within) -> Status {
    budget = within;
    fresh = std::make_unique<FakeDaemon>("0.3.10", freshHandler);
    return {};
  };
  deps.dial = [&]() -> Result<ipc::Client> { return fresh->client(); };

  auto r = restartDaemonPreservingSessions(old->client(), deps);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->started, 3);
  // The new daemon is waited for within what is left of the one bound.
  ASSERT_TRUE(budget);
  EXPECT_GT(budget->count(), 0);
  EXPECT_LE(*budget, 3s);
  EXPECT_EQ(r->errors, (std::vector<std::string>{"Broken: failed to start: busy", "Gone: no matching enabled tunnels"}));

  auto oldReqs = old->requests();
  ASSERT_EQ(oldReqs.size(), 2u);
  EXPECT_EQ(oldReqs[0].cmd, "list");
  EXPECT_EQ(oldReqs[1].cmd, "shutdown");

  auto reqs = fresh->requests();
  ASSERT_EQ(reqs.size(), sessions.size());
  std::vector<std::string> wantHosts = {"", "192.168.1.20", "10.0.0.9", "", ""};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].cmd, "start");
    ipc::StartArgs a;
    ASSERT_TRUE(ipc::decodeRecord(reqs[i].args, a));
    EXPECT_EQ(a.selectors, std::vector<std::string>{sessions[i].id});
    EXPECT_FALSE(a.all);
    EXPECT_EQ(a.localHost, wantHosts[i]) << sessions[i].label;
  }
}

TEST_F(DaemonControlTest, RestartFailuresStopEarly) {
  // Listing fails: nothing is shut down.
  FakeDaemon broken("0.3.9", [](const ipc::Request& r, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
    if (r.cmd == "list") return fail("manager busy");
    return ipc::Response{};
  });
  RestartDeps deps;
  deps.timing = {5ms, 100ms, 100ms};
  int ensures = 0;
  deps.ping = [] { return true; };
  deps.ensureRunning = [&](std::chrono::milliseconds) -> Status {
    ++ensures;
    return {};
  };
  auto r = restartDaemonPreservingSessions(broken.client(), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not prepare the running tunnels: manager busy");
  ASSERT_EQ(broken.requests().size(), 1u);

  // The old daemon keeps answering after the shutdown: give up after the wait.
  FakeDaemon stubborn("0.3.9", [](const ipc::Request& r, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
    if (r.cmd == "list") return test::dataResponse(ipc::ListResult{});
    return ipc::Response{};
  });
  r = restartDaemonPreservingSessions(stubborn.client(), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Veldrift did not finish closing in time; close any other Veldrift window and try again");
  EXPECT_EQ(ensures, 0);

  // It no longer answers, but its process is still shutting down (it holds the daemon lock
  // and its leases): no new daemon is started beside it.
  deps.ping = [] { return false; };
  std::vector<int> askedPids;
  deps.exited = [&](int pid) {
    askedPids.push_back(pid);
    return false;
  };
  r = restartDaemonPreservingSessions(stubborn.client(), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Veldrift did not finish closing in time; close any other Veldrift window and try again");
  EXPECT_EQ(ensures, 0);
  ASSERT_FALSE(askedPids.empty());
  EXPECT_EQ(askedPids.front(), stubborn.client().info().pid);

  // The new daemon cannot be started.
  deps.exited = [](int) { return true; };
  deps.ensureRunning = [](std::chrono::milliseconds) { return Status(fail("daemon did not become ready")); };
  r = restartDaemonPreservingSessions(stubborn.client(), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not start Veldrift again: daemon did not become ready");
}

}  // namespace
}  // namespace vdft::cli

namespace vdft::cli {
namespace {

// Stopping waits for the daemon's process to end, within its bound, and says when it did not.
TEST(DaemonStop, WaitsForTheProcessToEndWithinTheBound) {
  struct Case {
    const char* name;
    int pid;
    int pollsUntilGone;  // -1: never
    bool exited;
  };
  const std::vector<Case> cases = {
      {"ends after a few polls", 4242, 3, true},
      {"already gone once answered", 4242, 0, true},
      {"still running when the wait runs out", 4242, -1, false},
      {"no pid: its silence counts", 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeDaemon daemon("1.0.0", [](const ipc::Request&, const ipc::SendLine&, Signal&) {
      ipc::Response r;
      r.ok = true;
      return Result<ipc::Response>(r);
    });
    ipc::DaemonInfo info = daemon.client().info();
    info.pid = c.pid;
    int polls = 0;
    std::vector<int> askedPids;
    StopDeps deps;
    deps.find = [&] { return std::optional<ipc::Client>(ipc::Client(info)); };
    auto gone = [&] { return c.pollsUntilGone >= 0 && polls++ >= c.pollsUntilGone; };
    deps.exited = [&](int pid) {
      askedPids.push_back(pid);
      return gone();
    };
    deps.ping = [&] { return !gone(); };
    deps.timing = {.pollEvery = 1ms, .exitWait = 50ms};
    auto o = shutdownDaemonAndWait(deps);
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.exited, c.exited);
    EXPECT_EQ(o.pid, c.pid);
    ASSERT_FALSE(daemon.requests().empty());
    EXPECT_EQ(daemon.requests().front().cmd, "shutdown");
    // With a pid, only that process is asked about; without one, nothing is.
    for (int pid : askedPids) EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(askedPids.empty(), c.pid == 0);
    if (c.exited && c.pollsUntilGone > 0) {
      EXPECT_EQ(polls, c.pollsUntilGone + 1);
    }
  }

  // No daemon: nothing is sent and nothing awaited.
  StopDeps none;
  none.find = [] { return std::optional<ipc::Client>(); };
  none.exited = [](int) -> bool { ADD_FAILURE() << "asked about a process"; return true; };
  none.lockHeld = [] { return false; };
  EXPECT_FALSE(shutdownDaemonAndWait(none).found);
  EXPECT_FALSE(shutdownDaemonAndWait(none).unreachable);

  // None answers yet, but the daemon lock is held: a hand-over's successor is about to come
  // up. The stop waits for it and reaches it, instead of saying nothing runs.
  test::FakeDaemon successor("1.0.0", [](const ipc::Request&, const ipc::SendLine&, Signal&) {
    ipc::Response r;
    r.ok = true;
    return Result<ipc::Response>(r);
  });
  int finds = 0;
  StopDeps coming;
  coming.find = [&]() -> Result<std::optional<ipc::Client>> {
    if (++finds < 4) return std::optional<ipc::Client>();
    return std::optional<ipc::Client>(successor.client());
  };
  coming.lockHeld = [] { return true; };
  coming.exited = [](int) { return true; };
  coming.timing = {.pollEvery = 1ms, .exitWait = 5s};
  auto reached = shutdownDaemonAndWait(coming);
  EXPECT_TRUE(reached.found);
  EXPECT_TRUE(reached.exited);
  ASSERT_FALSE(successor.requests().empty());
  EXPECT_EQ(successor.requests().front().cmd, "shutdown");
  // A lock that stays held with nobody answering is given up on at the bound: not running.
  StopDeps stuck = none;
  stuck.lockHeld = [] { return true; };
  stuck.timing = {.pollEvery = 1ms, .exitWait = 30ms};
  EXPECT_FALSE(shutdownDaemonAndWait(stuck).found);

  // One that does not respond: nothing could be asked of it, and that is said.
  StopDeps frozen = none;
  frozen.lockHeld = [] { return true; };  // a frozen daemon holds it: not waited for
  frozen.find = []() -> Result<std::optional<ipc::Client>> {
    return fail(Error("the background daemon is not responding", "not_responding"));
  };
  auto o = shutdownDaemonAndWait(frozen);
  EXPECT_FALSE(o.found);
  ASSERT_TRUE(o.unreachable);
  EXPECT_EQ(tunnelsNotStoppedText(*o.unreachable),
            "the background daemon is not responding; its tunnels could not be stopped (run 'vdft daemon stop' once "
            "it answers)");

  // One that had already settled on handing over says so instead of stopping: once it has
  // ended, the stop goes to its successor, which may not hold the lock yet when asked.
  test::FakeDaemon going("1.0.0", [](const ipc::Request& r, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
    if (r.cmd == "shutdown") return fail(std::string(daemon::kHandingOverText));
    return ipc::Response{};
  });
  test::FakeDaemon next("1.0.0", [](const ipc::Request&, const ipc::SendLine&, Signal&) {
    ipc::Response r;
    r.ok = true;
    return Result<ipc::Response>(r);
  });
  int asked = 0;
  StopDeps handover;
  handover.find = [&]() -> Result<std::optional<ipc::Client>> {
    ++asked;
    if (asked == 1) return std::optional<ipc::Client>(going.client());
    if (asked < 4) return std::optional<ipc::Client>();
    return std::optional<ipc::Client>(next.client());
  };
  handover.lockHeld = [] { return false; };
  handover.exited = [](int) { return true; };
  handover.timing = {.pollEvery = 1ms, .exitWait = 5s};
  auto stopped = shutdownDaemonAndWait(handover);
  EXPECT_TRUE(stopped.found);
  EXPECT_TRUE(stopped.exited);
  ASSERT_EQ(next.requests().size(), 1u);
  EXPECT_EQ(next.requests().front().cmd, "shutdown");

  EXPECT_EQ(stillStoppingText(StopOutcome{true, false, 4242}, StopTiming{.exitWait = 15s}),
            "the background daemon (pid 4242) was asked to stop but is still running after 15s");
  EXPECT_EQ(stillStoppingText(StopOutcome{true, false, 0}, StopTiming{.exitWait = 30ms}),
            "the background daemon was asked to stop but is still running after 30ms");
}

TEST(DaemonStop, ProcessExitedSeesLiveEndedAndUnreapedProcesses) {
  EXPECT_FALSE(platform::processExited(static_cast<int>(::getpid())));
  EXPECT_FALSE(platform::processExited(0));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Ended but not reaped yet: it has ended all the same.
  EXPECT_TRUE(vdft::testing::eventually([&] { return platform::processExited(child); }, 10s));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(platform::processExited(child));
}

}  // namespace
}  // namespace vdft::cli
