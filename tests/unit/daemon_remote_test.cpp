// Remote commands without the polling loop: the remembered-results file, expiry by the
// service's clock, the restart outcome, and every action run through the session manager.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/remote_command.hpp"
#include "api/time_text.hpp"
#include "base/file.hpp"
#include "daemon/manager.hpp"
#include "daemon/remote.hpp"
#include "support/daemon_fakes.hpp"
#include "support/temp_dir.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonWorld;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class ResultsFileTest : public ::testing::Test {
 protected:
  RemoteContext ctx() {
    RemoteContext c;
    c.dir = dir.path() + "/cfg";
    c.now = [this] { return now; };
    return c;
  }
  std::int64_t unix(SysClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  test::TempDir dir;
  SysClock::time_point now = SysClock::now();
};

TEST_F(ResultsFileTest, StoresPrivatelyThroughATemporaryFileAndReadsBack) {
  auto c = ctx();
  ASSERT_TRUE(rememberResult(c, "cmd-1", "succeeded", Json{{"started", 1}}));
  const std::string path = remoteResultsPath(c.dir);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(c.dir), 0700u);
  EXPECT_FALSE(fileExists(path + ".tmp"));
  EXPECT_FALSE(fileExists(path + ".bak"));
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fmt::format(R"({{
  "cmd-1": {{
    "at": {},
    "status": "succeeded",
    "result": {{
      "started": 1
    }},
    "acknowledged": false
  }}
}}
)",
                               unix(now)));

  ASSERT_TRUE(markRememberedResultAcknowledged(c, "cmd-1"));
  auto got = rememberedResult(c, "cmd-1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->acknowledged);
  EXPECT_EQ(got->status, "succeeded");
  EXPECT_EQ(got->result, (Json{{"started", 1}}));
  EXPECT_FALSE(rememberedResult(c, "cmd-2"));
}

TEST_F(ResultsFileTest, KeepsTheNewest2048AndNothingPastADay) {
  auto c = ctx();
  RememberedResults many;
  for (int i = 0; i < 2100; ++i) {
    many[fmt::format("old-{:04}", i)] = RememberedResult{unix(now) - 5000 + i, "succeeded", Json::object(), true};
  }
  many["stale"] = RememberedResult{unix(now) - 24 * 3600 - 1, "failed", Json::object(), false};
  many["edge"] = RememberedResult{unix(now) - 24 * 3600, "failed", Json::object(), false};
  ASSERT_TRUE(writeRememberedResults(c.dir, many));
  EXPECT_FALSE(rememberedResult(c, "stale"));  // more than 24 hours old: not usable
  EXPECT_TRUE(rememberedResult(c, "edge"));    // exactly 24 hours: still usable

  ASSERT_TRUE(rememberResult(c, "new", "succeeded", Json::object()));
  auto loaded = loadRememberedResults(c.dir);
  EXPECT_EQ(loaded.size(), 2048u);
  EXPECT_TRUE(loaded.contains("new"));
  EXPECT_FALSE(loaded.contains("stale"));
  EXPECT_FALSE(loaded.contains("edge"));  // the oldest kept entries go first
  // 2100 + new = 2101 entries: the 53 oldest go.
  EXPECT_FALSE(loaded.contains("old-0052"));
  EXPECT_TRUE(loaded.contains("old-0053"));
  EXPECT_TRUE(loaded.contains("old-2099"));
}

TEST_F(ResultsFileTest, FallsBackToTheBackupAndTreatsGarbageAsEmpty) {
  auto c = ctx();
  ASSERT_TRUE(rememberResult(c, "cmd-1", "failed", Json{{"code", "x"}}));
  const std::string path = remoteResultsPath(c.dir);
  // A crash between the two renames leaves only the backup.
  ASSERT_EQ(::rename(path.c_str(), (path + ".bak").c_str()), 0);
  auto got = rememberedResult(c, "cmd-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result["code"], "x");
  // The next store goes back to the main file and leaves no backup.
  ASSERT_TRUE(rememberResult(c, "cmd-2", "succeeded", Json::object()));
  EXPECT_FALSE(fileExists(path + ".bak"));
  EXPECT_EQ(loadRememberedResults(c.dir).size(), 2u);

  for (const char* bad : {"not json", "[1,2]", R"({"a":{"at":"yesterday"}})", R"({"a":{"result":[1]}})"}) {
    ASSERT_TRUE(writeFile(path, bad, 0600));
    EXPECT_TRUE(loadRememberedResults(c.dir).empty()) << bad;
  }
}

// Stored times at the ends of the 64-bit range: a time beyond the signed range is no time (it
// used to read as -1), and one near the minimum is long ago, not fresh (subtracted from now,
// it used to overflow into a time just past).
TEST_F(ResultsFileTest, TimesAtTheEndsOfTheRange) {
  auto one = [](const std::string& at) { return R"({"cmd":{"at":)" + at + R"(,"status":"succeeded"}})"; };
  EXPECT_FALSE(decodeRememberedResults(one("18446744073709551615")));
  EXPECT_FALSE(decodeRememberedResults(one("9223372036854775808")));
  auto top = decodeRememberedResults(one("9223372036854775807"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->at("cmd").at, INT64_MAX);
  auto bottom = decodeRememberedResults(one("-9223372036854775808"));
  ASSERT_TRUE(bottom);
  EXPECT_EQ(bottom->at("cmd").at, INT64_MIN);

  auto c = ctx();
  for (std::int64_t ancient : {INT64_MIN, INT64_MIN + 1, std::int64_t{-1}}) {
    SCOPED_TRACE(ancient);
    ASSERT_TRUE(writeRememberedResults(c.dir, {{"cmd", RememberedResult{ancient, "succeeded", Json::object(), true}}}));
    EXPECT_FALSE(rememberedResult(c, "cmd"));
    // A new store drops it as stale.
    ASSERT_TRUE(rememberResult(c, "next", "failed", Json::object()));
    EXPECT_FALSE(loadRememberedResults(c.dir).contains("cmd"));
  }
}

TEST_F(ResultsFileTest, AStoreThatCannotBeWrittenFails) {
  RemoteContext c = ctx();
  ASSERT_TRUE(writeFile(dir.path() + "/file", "x", 0600));
  c.dir = dir.path() + "/file/cfg";
  EXPECT_FALSE(rememberResult(c, "cmd-1", "failed", Json::object()));
}

TEST(RemoteExpiry, ByTheServiceClock) {
  const auto now = SysClock::now();
  auto at = [](SysClock::time_point t) { return api::formatRFC3339UTC(t); };
  struct Case {
    std::string expires;
    std::chrono::seconds skew;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"", 0s, false},
      {"tomorrow", 0s, true},
      {at(now + 60s), 0s, false},
      {at(now - 60s), 0s, true},
      // Local clock an hour behind the service: expired by the service's clock.
      {at(now - 60s + 1h), 1h, true},
      // Local clock an hour ahead: still valid by the service's clock.
      {at(now + 60s - 1h), -1h, false},
      // Beyond what the clock holds: as late (or as early) as a time can be.
      {"9999-12-31T23:59:59Z", 0s, false},
      {"9999-12-31T23:59:59Z", 1h, false},
      {"0001-01-01T00:00:00Z", 0s, true},
  };
  for (const auto& c : cases) {
    api::RemoteCommand cmd;
    cmd.ExpiresAt = c.expires;
    EXPECT_EQ(remoteCommandExpired(cmd, c.skew, now), c.expired) << c.expires << " skew " << c.skew.count();
  }
  // A service clock at the clock's first instant (its time of year 1 came out as such a
  // skew) must not wrap the sum around to a time long past the expiry.
  api::RemoteCommand soon;
  soon.ExpiresAt = at(now + 60s);
  EXPECT_FALSE(remoteCommandExpired(soon, api::diffClamped(SysClock::time_point::min(), now), now));
}

TEST(RestartCompletion, ReportsRestoredOrMissingTunnels) {
  auto ok = restartCompletionResult({"t1", "t2"}, {"t2", "t1", "t3"}, "1.2.3");
  EXPECT_EQ(ok.status, "succeeded");
  EXPECT_EQ(ok.result, (Json{{"restarted", true}, {"version", "1.2.3"}, {"restored", 2}}));
  auto none = restartCompletionResult({}, {}, "1.2.3");
  EXPECT_EQ(none.status, "succeeded");
  EXPECT_EQ(none.result["restored"], 0);
  auto missing = restartCompletionResult({"t9", "t1", "t5"}, {"t1"}, "1.2.3");
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.result, (Json{{"code", "restart_restore_failed"},
                                  {"detail", "the replacement daemon could not restore every tunnel"},
                                  {"missing_tunnel_ids", Json::array({"t5", "t9"})},
                                  {"version", "1.2.3"}}));
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }
  api::RemoteCommand command(const std::string& action, const std::string& tunnel, Json payload = Json()) {
    api::RemoteCommand c;
    c.ID = "cmd-" + action;
    c.Action = action;
    c.TunnelID = tunnel;
    c.Payload = std::move(payload);
    return c;
  }
  std::string addLeased(const std::string& name, int port) {
    return world.addTunnel(name, port, [](api::Tunnel& t) { t.ControlMode = "lease_v1"; });
  }

  DaemonWorld world;
  Manager m{"1.2.3", world.options()};
};

TEST_F(ExecuteTest, StartRestartAndUnknownActions) {
  std::string a = world.addTunnel("Alpha", 25001);
  auto started = executeRemoteCommand(m, command("start", a));
  EXPECT_EQ(started.status, "succeeded");
  EXPECT_EQ(started.result, (Json{{"started", 1}}));
  EXPECT_FALSE(started.restart);

  auto restarted = executeRemoteCommand(m, command("restart", a));
  EXPECT_EQ(restarted.status, "succeeded");
  EXPECT_EQ(restarted.result, (Json{{"started", 1}}));
  ASSERT_EQ(world.runners.of("Alpha").size(), 2u);
  EXPECT_EQ(world.runners.of("Alpha")[0]->state(), kRunnerStopped);

  auto bad = executeRemoteCommand(m, command("start", "ffffffff"));
  EXPECT_EQ(bad.status, "failed");
  EXPECT_EQ(bad.result, (Json{{"code", "command_failed"}, {"detail", "no matching enabled tunnels"}}));

  auto unknown = executeRemoteCommand(m, command("reformat_disk", a));
  EXPECT_EQ(unknown.result, (Json{{"code", "unsupported_command"}, {"detail", "unsupported command: reformat_disk"}}));
  EXPECT_EQ(unknown.status, "failed");

  auto agent = executeRemoteCommand(m, command("restart_agent", ""));
  EXPECT_EQ(agent.status, "succeeded");
  EXPECT_EQ(agent.result, (Json{{"restarted", true}}));
  EXPECT_TRUE(agent.restart);
  EXPECT_EQ(m.sessions().size(), 1u);  // nothing is stopped by the command itself
}

TEST_F(ExecuteTest, StopChecksTheExpectedLease) {
  std::string a = addLeased("Alpha", 25001);
  ASSERT_TRUE(m.start({"Alpha"}, false, ""));
  auto held = m.findSession("Alpha")->leaseIdentity();

  auto invalid = executeRemoteCommand(m, command("stop", a, Json{{"expected_lease_id", held.id}}));
  EXPECT_EQ(invalid.result, (Json{{"code", "invalid_lease_snapshot"},
                                  {"detail", "expected lease id and generation are required"}}));

  auto stale = executeRemoteCommand(
      m, command("stop", a, Json{{"expected_lease_id", held.id}, {"expected_lease_generation", held.generation + 1}}));
  EXPECT_EQ(stale.status, "failed");
  EXPECT_EQ(stale.result, (Json{{"code", "stale_lease_generation"},
                                {"detail", "the tunnel lease changed after this command was queued"}}));
  EXPECT_NE(m.findSession("Alpha"), nullptr);

  auto ok = executeRemoteCommand(
      m, command("stop", a, Json{{"expected_lease_id", held.id}, {"expected_lease_generation", held.generation}}));
  EXPECT_EQ(ok.status, "succeeded");
  EXPECT_EQ(ok.result, (Json{{"stopped", 1}}));
  EXPECT_EQ(m.findSession("Alpha"), nullptr);

  // Nothing running: no lease check fails, nothing is stopped.
  auto nothing = executeRemoteCommand(m, command("stop", a));
  EXPECT_EQ(nothing.status, "succeeded");
  EXPECT_EQ(nothing.result, (Json{{"stopped", 0}}));
}

TEST_F(ExecuteTest, StopAllWithAndWithoutLeaseCheck) {
  addLeased("Alpha", 25001);
  addLeased("Beta", 25002);
  world.addTunnel("Plain", 25003);
  ASSERT_TRUE(m.start({}, true, ""));
  auto alpha = m.findSession("Alpha")->leaseIdentity();
  auto beta = m.findSession("Beta")->leaseIdentity();

  // Alpha expected at its generation; Beta at an older one: Beta and Plain are skipped.
  Json payload{{"expected_leases",
                {{{"id", alpha.id}, {"generation", alpha.generation}}, {{"id", beta.id}, {"generation", beta.generation + 1}}}}};
  auto checked = executeRemoteCommand(m, command("stop_all", "", payload));
  EXPECT_EQ(checked.status, "succeeded");
  EXPECT_EQ(checked.result, (Json{{"stopped", 1}, {"skipped_newer", 2}}));
  EXPECT_EQ(m.sessions().size(), 2u);

  auto all = executeRemoteCommand(m, command("stop_all", ""));
  EXPECT_EQ(all.result, (Json{{"stopped", 2}}));
  EXPECT_TRUE(m.sessions().empty());
}

TEST_F(ExecuteTest, LeaseCheckedStopsDuringAStartAskForARetry) {
  std::string a = addLeased("Alpha", 25001);
  test::Gate gate;
  world.runners.setStartHook([&](const RunnerParams&) {
    gate.arriveAndWait();
    return Status{};
  });
  std::jthread starting([&] { (void)m.start({"Alpha"}, false, ""); });
  ASSERT_TRUE(gate.waitArrived());
  Json payload{{"expected_lease_id", "lease-any"}, {"expected_lease_generation", 1}};

  auto all = executeRemoteCommand(m, command("stop_all", "", payload));
  EXPECT_EQ(all.result, (Json{{"code", "lease_transition_in_progress"},
                              {"detail", "one or more tunnel leases are changing locally; retry the command"}}));
  auto one = executeRemoteCommand(m, command("stop", a, payload));
  EXPECT_EQ(one.result, (Json{{"code", "lease_transition_in_progress"},
                              {"detail", "the tunnel lease is changing locally; retry the command"}}));
  gate.open();
  starting.join();
  EXPECT_NE(m.findSession("Alpha"), nullptr);  // nothing was cancelled
}

}  // namespace
}  // namespace vdft::daemon
