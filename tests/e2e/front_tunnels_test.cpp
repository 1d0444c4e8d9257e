// The main job from the command line: connect tunnels by row, ID prefix and name, reach a
// local web server through the public port, and watch, restart and stop the sessions —
// driving the built vdft against vdft-sim with a private HOME.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "support/front_env.hpp"
#include "support/front_tmux.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

std::string scenario(int webPort) {
  return fmt::format(R"({{
  "plans": [{{"id": "plan_pro", "name": "PRO", "tunnel_limit": 25, "single_active_device": false}}],
  "accounts": [{{
    "email": "demo@veldrift.test", "username": "demo", "password": "demo-password", "plan": "plan_pro",
    "demo": true,
    "tunnels": [
      {{"name": "Web", "protocol": "tcp", "local_port": {}, "remote_port": 28181}},
      {{"name": "Off", "protocol": "tcp", "local_port": 1, "remote_port": 28182, "status": "disabled"}},
      {{"name": "Game", "protocol": "tcp", "local_port": 25565, "remote_port": 28183}},
      {{"name": "Voice", "protocol": "udp", "local_port": 9987, "remote_port": 28184}}
    ]
  }}]
}})",
                     webPort);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The screen shows `text` at least `n` times (earlier runs stay visible above).
bool waitForCount(const Tmux& tmux, const std::string& text, int n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string s = tmux.screen();
    int count = 0;
    for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++count;
    if (count >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class FrontTunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    web = std::make_unique<WebServer>("hello through the tunnel");
    sim = std::make_unique<SimProcess>(scenario(web->port()));
    ASSERT_TRUE(sim->ok());
    for (const auto& id : sim->ready()["accounts"][0]["tunnels"]) ids.push_back(id.get<std::string>());
    ASSERT_EQ(ids.size(), 4u);
    // The password sign-in answers at once (the device flow waits its first poll interval).
    RunResult r = run({"login", "--legacy"}, "demo@veldrift.test\ndemo-password\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override {
    // Whatever daemon a test left behind (of any version) goes with the test.
    stopDaemon();
  }
  void stopDaemon() {
    run({"daemon", "stop"});  // returns once the daemon's process has ended
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runVdft(args, home.path(), sim->api(), input, 40s);
  }
  RunResult runAs(const std::string& program, const std::vector<std::string>& args) {
    return runBinary(siblingBinary(program), args, home.path(), sim->api(), "", 40s);
  }
  std::string relay() const { return sim->ready()["relays"][0].get<std::string>(); }
  std::string sid(int row) const { return ids[static_cast<std::size_t>(row - 1)].substr(0, 8); }

  TempDir home;
  std::unique_ptr<WebServer> web;
  std::unique_ptr<SimProcess> sim;
  std::vector<std::string> ids;
};

TEST_F(FrontTunnels, ConnectByRowPrefixAndNameThenReachTheLocalService) {
  // By row number; the public port leads to the local web server.
  RunResult r = run({"connect", "1", "--detach"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Starting tunnel(s)…")) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("  ✓ Web  TCP  {} → 28181", web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, "    address: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "1 session(s) running in background.  vdft ps · vdft stop")) << r.out;
  EXPECT_EQ(curlUntilAnswered(relay() + ":28181", 15s), "hello through the tunnel");

  // A disabled row matches nothing; by ID prefix (upper case) and by name.
  r = run({"connect", "2", "-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "No matching enabled tunnels found.")) << r.out;
  std::string prefix = ids[2].substr(0, 6);
  for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = run({"connect", prefix, "-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  ✓ Game  TCP  25565 → 28183")) << r.out;
  r = run({"connect", "VOICE", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  ✓ Voice  UDP  9987 → 28184")) << r.out;

  r = run({"ps"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "3 session(s) · vdft logs <id> · vdft stop <id>")) << r.out;
  for (int row : {1, 3, 4}) EXPECT_TRUE(contains(r.out, sid(row))) << r.out;

  // Logs: by row and by name, with a tail; without a target there are too many sessions.
  r = run({"logs", "1", "--tail", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  r = run({"logs", "--tail", "many", "web"});  // the non-number is consumed by --tail
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  r = run({"logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specify a session id/name/# (see 'vdft ps')\n");
  r = run({"logs", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no such session: nosuch\n");

  // Restart by name keeps the session reachable.
  r = run({"restart", "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, fmt::format("  ✓ Web  TCP  {} → 28181", web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, "Restarted 1 session(s).")) << r.out;
  EXPECT_EQ(curlUntilAnswered(relay() + ":28181", 15s), "hello through the tunnel");

  // Stop by row, then everything.
  r = run({"stop", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Stopped 1 session(s): " + sid(3))) << r.out;
  r = run({"stop", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "'Game' (#3) is not running — start it with 'vdft connect 3'\n");
  r = run({"stop", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Stopped 2 session(s): ")) << r.out;
  r = run({"stop", "--all"});
  EXPECT_TRUE(contains(r.out, "No matching sessions.")) << r.out;
  r = run({"restart", "--all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no running sessions (start one with 'vdft connect')\n");
}

TEST_F(FrontTunnels, WrongArgumentsFailWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string noValue = "--local-host requires a value (e.g. 192.168.100.11)\n";
  auto interval = [](const std::string& typed, const std::string& command) {
    return "refresh interval " + typed + " is out of range (1 to 86400 seconds); usage: vdft " + command +
           " [<secs>] [--watch|-w <secs>] [--once|-1|--no-watch]\n";
  };
  auto tail = [](const std::string& typed) {
    return "--tail " + typed + " is out of range (-2147483648 to 2147483647; 0 or less shows every line); usage: "
           "vdft logs <id> [--follow] [--tail <lines>]\n";
  };
  for (const auto& c : std::vector<Case>{
           {{"connect", "1", "--local-host"}, noValue},
           {{"connect", "--local-host=   ", "1"}, noValue},
           {{"stop"}, "specify a session id/name/# or --all (see 'vdft ps')\n"},
           {{"restart", "-x"}, "specify a session id/name/# or --all (see 'vdft ps')\n"},
           {{"stop", "99"}, "no tunnel at #99 (you have 4)\n"},
           {{"attach"}, "no running sessions (start one with 'vdft connect')\n"},
           {{"restart", "1"}, "no running sessions (start one with 'vdft connect')\n"},
           {{"stop", "-1"}, "specify a session id/name/# or --all (see 'vdft ps')\n"},  // a flag, not a row
           // Numbers beyond 32 or 64 bits are refused, never wrapped into another number or
           // passed on as a name that matches nothing.
           {{"stop", "99999999999"}, "no tunnel at #99999999999 (you have 4)\n"},
           {{"stop", "4294967297"}, "no tunnel at #4294967297 (you have 4)\n"},
           {{"stop", "+123456789012345678901234567890"}, "no tunnel at #123456789012345678901234567890 (you have 4)\n"},
           {{"logs", "99999999999"}, "no tunnel at #99999999999 (you have 4)\n"},
           {{"ps", "10000000000"}, interval("10000000000", "ps")},
           {{"ps", "-w", "+99999999999"}, interval("+99999999999", "ps")},
           {{"ps", "--once", "86401"}, interval("86401", "ps")},
           {{"stats", "--watch", "99999999999999999999999"}, interval("99999999999999999999999", "stats")},
           {{"logs", "1", "--tail", "99999999999"}, tail("99999999999")},
           {{"logs", "--tail", "4294967396", "1"}, tail("4294967396")},  // 100 in 32 bits
           {{"logs", "--tail", "2147483648", "1"}, tail("2147483648")},
           {{"logs", "--tail", "-2147483649", "1"}, tail("-2147483649")},
       }) {
    RunResult r = run(c.args);
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
  // A refused local host fails before anything starts, in whatever spelling it comes.
  RunResult r = run({"connect", "1", "--local-host", "169.254.169.254", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
  for (std::string host : {"169.254.169.254.", "2852039166", "[::ffff:169.254.169.254]"}) {
    r = run({"connect", "1", "--local-host=" + host, "-d"});
    EXPECT_EQ(r.status, 1) << host;
    EXPECT_EQ(r.err, "local host must resolve to loopback or a private/CGNAT address, got \"" +
                         (host.front() == '[' ? host.substr(1, host.size() - 2) : host) + "\"\n");
  }
  r = run({"ps"});
  EXPECT_TRUE(contains(r.out, "No running sessions.")) << r.out;

  // Without a daemon the inspecting commands say so and succeed; restart fails. Their usage
  // errors stay usage errors.
  stopDaemon();
  for (const auto& c : std::vector<Case>{
           {{"stop"}, "specify a session id/name/# or --all (see 'vdft ps')\n"},
           {{"logs", "1", "--tail", "99999999999"}, tail("99999999999")},
           {{"ps", "10000000000"}, interval("10000000000", "ps")},
           {{"ps", "--json", "-w", "86401"}, interval("86401", "ps")},
           {{"stats", "99999999999"}, interval("99999999999", "stats")},
       }) {
    RunResult u = run(c.args);
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(u.status, 1) << line;
    EXPECT_EQ(u.err, c.err) << line;
    EXPECT_EQ(u.out, "") << line;
  }
  r = run({"stop", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No background daemon — nothing to stop.\n");
  r = run({"logs"});
  EXPECT_EQ(r.out, "No background daemon — no logs to show.\n");
  r = run({"attach", "1"});
  EXPECT_EQ(r.out, "No background daemon — nothing to attach to.\n");
  r = run({"restart", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no background daemon — nothing to restart\n");
  r = run({"daemon", "restart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Daemon not running.\n");
}

TEST_F(FrontTunnels, ALocalHostFromTheServiceIsCheckedNotDialled) {
  // The tunnel record names "0.0.0.0." as its local host: dialled, it would reach the web
  // server on this machine. The daemon refuses it on each connection instead.
  ASSERT_FALSE(sim->admin("POST", "/tunnels/" + ids[0], Json{{"local_host", "0.0.0.0."}}).is_null());
  RunResult r = run({"connect", "1", "--detach"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string refusal = fmt::format(
      "connect to local 127.0.0.1:{} failed: local host must resolve to loopback or a private/CGNAT address, got "
      "\"0.0.0.0.\"", web->port());
  const std::string logPath = home.path() + "/.veldrift/daemon.log";
  auto refused = [&] {
    auto log = readFile(logPath);
    return log && contains(*log, refusal);
  };
  // Players keep connecting to the public port until the daemon says it refused one; none
  // of them gets the web server's answer.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!refused() && std::chrono::steady_clock::now() < deadline) {
    int fd = testing::connectTcp(relay(), 28181, 3s);
    if (fd >= 0) {
      std::string get = "GET / HTTP/1.0\r\n\r\n";
      testing::sendAll(fd, get.data(), get.size());
      std::vector<std::uint8_t> answer;
      testing::readToEnd(fd, answer);
      ::close(fd);
      EXPECT_FALSE(contains(std::string(answer.begin(), answer.end()), "hello through the tunnel"));
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused()) << readFile(logPath).value_or("");
}

TEST_F(FrontTunnels, SelectionScreenReadsOneLineOfNumbers) {
  // Numbers refer to the enabled tunnels as listed: Web, Game, Voice.
  RunResult r = run({"connect", "-d"}, "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Select tunnels to connect")) << r.out;
  EXPECT_TRUE(contains(r.out, "  [0]  All tunnels")) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("  [1]  Web  (TCP, :{} → :28181)", web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, "  [3]  Voice  (UDP, :9987 → :28184)")) << r.out;
  EXPECT_TRUE(contains(r.out, "Enter numbers (e.g. 1 3): ")) << r.out;
  EXPECT_TRUE(contains(r.out, "No tunnels selected.")) << r.out;

  r = run({"connect", "-d"}, "x 2 9\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  ✓ Game  TCP  25565 → 28183")) << r.out;
  EXPECT_TRUE(contains(r.out, "1 session(s) running in background.")) << r.out;

  r = run({"connect", "-d"}, "0");  // no newline: the end of input ends the answer
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "3 session(s) running in background.")) << r.out;

  r = run({"attach", "zzz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no running session matches 'zzz' (see 'vdft ps')\n");
  r = run({"attach"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specify a session id/name/# (see 'vdft ps')\n");
}

TEST_F(FrontTunnels, SaveStoresTheBootSelection) {
  std::string configPath = home.path() + "/.veldrift/config.json";
  RunResult r = run({"connect", "--all", "--save", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "saved as boot selection — reconnects on daemon start")) << r.out;
  EXPECT_TRUE(contains(r.out, "3 session(s) running in background.")) << r.out;
  auto cfg = parseJson(readFile(configPath).value_or(""));
  ASSERT_TRUE(cfg) << readFile(configPath).value_or("");
  EXPECT_EQ((*cfg)["boot_all"], true);
  EXPECT_TRUE(!cfg->contains("boot_tunnels") || (*cfg)["boot_tunnels"].empty() || (*cfg)["boot_tunnels"].is_null());
  EXPECT_EQ((*cfg)["boot_workspace_id"], "personal");

  r = run({"connect", "1", "4", "-s", "-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  cfg = parseJson(readFile(configPath).value_or(""));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["boot_all"], false);
  EXPECT_EQ((*cfg)["boot_tunnels"], Json::array({ids[0], ids[3]}));
  EXPECT_EQ((*cfg)["boot_workspace_id"], "personal");
}

TEST_F(FrontTunnels, DaemonRestartKeepsSessions) {
  ASSERT_EQ(run({"connect", "1", "3", "-d"}).status, 0);
  RunResult before = run({"daemon", "status"});
  ASSERT_EQ(before.status, 0);
  RunResult r = run({"daemon", "restart"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Restarting daemon (vdev -> vdev)... ✓\nReconnected 2 session(s).\n");
  RunResult after = run({"daemon", "status"});
  EXPECT_TRUE(contains(after.out, "● Daemon running")) << after.out;
  EXPECT_TRUE(contains(after.out, "2 session(s)")) << after.out;
  EXPECT_NE(before.out, after.out);  // another pid
  EXPECT_EQ(curlUntilAnswered(relay() + ":28181", 15s), "hello through the tunnel");
}

TEST_F(FrontTunnels, NewerFrontEndRefreshesAnOlderDaemonAndAnOlderOneRefuses) {
  stopDaemon();  // login started a dev daemon
  // A daemon of 0.3.9 with a session on a chosen (non-loopback) local host.
  RunResult r = runAs("vdft-altver-old", {"connect", "1", "--local-host", "192.168.100.11", "-d"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = runAs("vdft-altver-old", {"daemon", "status"});
  EXPECT_TRUE(contains(r.out, "CLI v0.3.9  ·  daemon v0.3.9")) << r.out;

  // Inspecting commands of the newer front end leave it alone, and its status says so.
  r = runAs("vdft-altver-new", {"daemon", "status"});
  EXPECT_TRUE(contains(r.out, "CLI v0.3.10  ·  daemon v0.3.9")) << r.out;
  EXPECT_TRUE(contains(r.out, "an update is pending; Veldrift will refresh automatically when needed")) << r.out;

  // A command that needs the daemon refreshes it first and keeps the session and its host.
  r = runAs("vdft-altver-new", {"connect", "3", "-d"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Refreshing Veldrift in the background (v0.3.9 -> v0.3.10)... ✓\nReconnected 1 session(s).\n", 0),
            0u)
      << r.out;
  EXPECT_TRUE(contains(r.out, "  ✓ Game  TCP  25565 → 28183")) << r.out;
  r = runAs("vdft-altver-new", {"daemon", "status"});
  EXPECT_TRUE(contains(r.out, "CLI v0.3.10  ·  daemon v0.3.10")) << r.out;
  r = runAs("vdft-altver-new", {"ps"});
  EXPECT_TRUE(contains(r.out, fmt::format("192.168.100.11:{} → 28181", web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, "2 session(s)")) << r.out;

  // The older front end now meets a newer daemon: refused, the daemon untouched.
  r = runAs("vdft-altver-old", {"connect", "4", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "could not start background daemon: Veldrift was updated while this window was open; close and reopen "
            "it, then try again\n");
  r = runAs("vdft-altver-old", {"daemon", "restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Veldrift was updated while this window was open; close and reopen it before restarting the background "
            "service\n");
  r = runAs("vdft-altver-old", {"daemon", "status"});
  EXPECT_TRUE(contains(r.out, "Veldrift was updated; close and reopen this window before continuing")) << r.out;
  r = runAs("vdft-altver-new", {"ps"});
  EXPECT_TRUE(contains(r.out, "2 session(s)")) << r.out;
}

// The attached view on a real terminal: 'd' and Ctrl+C detach and leave the next typed line
// to the shell; "stop" stops the attached session.
TEST_F(FrontTunnels, AttachInATerminal) {
  ASSERT_EQ(run({"connect", "1", "-d"}).status, 0);
  const char* bin = std::getenv("VDFT_BIN");
  ASSERT_NE(bin, nullptr);
  std::string env = "env HOME=" + home.path() + " VDFT_DEV=1 VDFT_API_BASE=" + sim->api() + " NO_COLOR=1 ";
  Tmux tmux;
  ASSERT_TRUE(tmux.start(home.path(), env + bin + " attach web; echo EXIT1=$?; read -r line; echo GOT1=$line; " + env +
                                          bin + " attach 1; echo EXIT2=$?; read -r line; echo GOT2=$line; " + env +
                                          bin + " connect web; echo EXIT3=$?; sleep 30\n"));
  ASSERT_TRUE(tmux.waitFor("to stop them.", 15s)) << tmux.screen();
  tmux.keys("d", true);
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("EXIT1=0", 10s)) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "Detached — tunnels keep running.")) << tmux.screen();
  tmux.keys("first line", true);
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("GOT1=first line", 10s)) << tmux.screen();

  // Ctrl+C detaches; the line typed next belongs to the shell, not to the old reader.
  ASSERT_TRUE(waitForCount(tmux, "Attached — ", 2, 15s)) << tmux.screen();
  tmux.keys("C-c");
  ASSERT_TRUE(tmux.waitFor("EXIT2=0", 10s)) << tmux.screen();
  tmux.keys("second line", true);
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("GOT2=second line", 10s)) << tmux.screen();
  EXPECT_TRUE(contains(run({"ps"}).out, sid(1)));

  // connect attaches; "stop" stops the session.
  ASSERT_TRUE(tmux.waitFor("Starting tunnel(s)…", 15s)) << tmux.screen();
  ASSERT_TRUE(waitForCount(tmux, "Attached — ", 3, 15s)) << tmux.screen();
  tmux.keys("STOP", true);
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.waitFor("EXIT3=0", 10s)) << tmux.screen();
  EXPECT_TRUE(contains(tmux.screen(), "Stopped: " + sid(1))) << tmux.screen();
  EXPECT_TRUE(contains(run({"ps"}).out, "No running sessions.")) << run({"ps"}).out;
}

// The member names of an object, sorted.
std::vector<std::string> keysOf(const nlohmann::json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  std::sort(k.begin(), k.end());
  return k;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(FrontTunnels, JsonDocumentsForScripts) {
  // Each --json run prints exactly one JSON document, nothing on standard error, no colour.
  auto doc = [&](const std::vector<std::string>& args) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  };

  ASSERT_EQ(run({"connect", "1", "--detach"}).status, 0);
  nlohmann::json ps;
  for (int i = 0; i < 200; ++i) {  // until the session is live (bounded: 200 runs)
    ps = doc({"ps", "--json"});
    if (ps["sessions"].size() == 1 && ps["sessions"][0]["state"] == "live") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(keysOf(ps), sorted({"daemon_running", "sessions"}));
  EXPECT_EQ(ps["daemon_running"], true);
  ASSERT_EQ(ps["sessions"].size(), 1u);
  const auto& s = ps["sessions"][0];
  EXPECT_EQ(keysOf(s), sorted({"id", "name", "protocol", "local_host", "local_port", "remote_port", "address",
                               "state", "health", "bytes_in", "bytes_out", "reconnects", "started_at", "mode",
                               "experimental"}));
  EXPECT_EQ(s["id"], sid(1));
  EXPECT_EQ(s["name"], "Web");
  EXPECT_EQ(s["state"], "live");
  EXPECT_EQ(s["local_port"], web->port());
  EXPECT_EQ(s["remote_port"], 28181);
  EXPECT_TRUE(s["bytes_in"].is_number_integer() && s["started_at"].is_number_integer()) << s;
  EXPECT_TRUE(s["experimental"].is_boolean()) << s;

  auto tunnels = doc({"tunnels", "--json"});
  EXPECT_EQ(keysOf(tunnels), std::vector<std::string>{"tunnels"});
  ASSERT_EQ(tunnels["tunnels"].size(), 4u);
  for (const auto& t : tunnels["tunnels"]) {
    EXPECT_EQ(keysOf(t), sorted({"index", "id", "name", "subdomain", "protocol", "local_port", "remote_port", "node",
                                 "status", "live"}));
  }
  EXPECT_EQ(tunnels["tunnels"][0]["index"], 1);
  EXPECT_EQ(tunnels["tunnels"][0]["id"], ids[0]);
  EXPECT_EQ(tunnels["tunnels"][0]["live"], "live");
  EXPECT_EQ(tunnels["tunnels"][1]["status"], "disabled");
  EXPECT_EQ(tunnels["tunnels"][1]["live"], "idle");
  EXPECT_EQ(tunnels["tunnels"][3]["protocol"], "udp");

  auto status = doc({"status", "--json"});
  EXPECT_EQ(keysOf(status),
            sorted({"logged_in", "username", "email", "user_id", "plan", "workspace", "device_id", "version"}));
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["username"], "demo");
  EXPECT_EQ(status["version"], "dev");

  auto daemon = doc({"daemon", "status", "--json"});
  EXPECT_EQ(keysOf(daemon), sorted({"running", "pid", "version", "cli_version", "versions", "started_at",
                                    "uptime_seconds", "sessions", "heartbeat", "heartbeat_error", "stopped_reason",
                                    "metrics_address"}));
  EXPECT_EQ(daemon["metrics_address"], "") << "off by default";
  EXPECT_EQ(daemon["running"], true);
  EXPECT_EQ(daemon["versions"], "same");
  EXPECT_EQ(daemon["sessions"], 1);
  EXPECT_TRUE(daemon["pid"].is_number_integer() && daemon["pid"].get<int>() > 0) << daemon;

  stopDaemon();
  EXPECT_EQ(doc({"daemon", "status", "--json"}), (nlohmann::json{{"running", false}, {"cli_version", "dev"}}));
  EXPECT_EQ(doc({"ps", "--json"}), (nlohmann::json{{"daemon_running", false}, {"sessions", nlohmann::json::array()}}));

  // Exit status as for the normal form: signed out, tunnels fails, status succeeds.
  ASSERT_EQ(run({"logout"}).status, 0);
  RunResult r = run({"tunnels", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "not logged in - run 'vdft login' first\n");
  EXPECT_EQ(doc({"status", "--json"}), (nlohmann::json{{"logged_in", false}, {"version", "dev"}}));
}

TEST_F(FrontTunnels, ADaemonThatDiesMidStreamEndsTheCommandWithAnError) {
  ASSERT_EQ(run({"connect", "1", "-d"}).status, 0);
  auto info = parseJson(readFile(home.path() + "/.veldrift/daemon.json").value_or(""));
  ASSERT_TRUE(info);
  int pid = (*info)["pid"].get<int>();
  VdftProcess follow({"logs", "-f", "web"}, home.path(), sim->api());
  // The follower is attached once the session's earlier lines (its tail) come after the header.
  ASSERT_TRUE(follow.waitForOut(
      [](const std::string& o) {
        auto h = o.find("Streaming logs for web (Ctrl+C to stop)…\n");
        return h != std::string::npos && o.find('\n', o.find('\n', h) + 1) != std::string::npos;
      },
      15s));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  RunResult r = follow.wait(15s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "the background daemon stopped; its tunnels are no longer running (see daemon.log)\n");
  EXPECT_TRUE(contains(r.out, "Streaming logs for web (Ctrl+C to stop)…")) << r.out;
}

}  // namespace
}  // namespace vdft::test
