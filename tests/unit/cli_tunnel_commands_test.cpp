// The tunnel commands' pieces: connect's arguments and selection screen, the attached view
// (detach and stop words, signals, a daemon that goes away) and session selectors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <sstream>
#include <thread>

#include "cli/attach.hpp"
#include "cli/command.hpp"
#include "cli/connect.hpp"
#include "cli/handlers.hpp"
#include "cli/layout.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "support/config_env.hpp"
#include "support/front_fake_daemon.hpp"
#include "support/terminal_check.hpp"

namespace vdft::cli {
namespace {

using test::FakeDaemon;
using namespace std::chrono_literals;

class TunnelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setColorEnabled(false);
    setOutput(&out_);
    setTermWidthOverride(60);
  }
  void TearDown() override {
    setOutput(nullptr);
    setTermWidthOverride(0);
  }
  std::ostringstream out_;
};

api::Tunnel tunnel(std::string id, std::string name) {
  api::Tunnel t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Protocol = "tcp";
  t.LocalPort = 25565;
  t.RemotePort = 31000;
  t.Status = "active";
  return t;
}

std::vector<std::string> ids(const std::vector<api::Tunnel>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.ID);
  return out;
}

TEST(ConnectArgs, FlagsSelectorsAndLocalHost) {
  auto a = parseConnectArgs({"-a", "--detach", "web", "-s", "--weird", "2", "--local-host", " 192.168.100.11 "});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->all);
  EXPECT_TRUE(a->detach);
  EXPECT_TRUE(a->save);
  EXPECT_EQ(a->selectors, (std::vector<std::string>{"web", "2"}));
  EXPECT_EQ(a->localHost, "192.168.100.11");

  auto b = parseConnectArgs({"--local-host=10.0.0.7", "x"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->localHost, "10.0.0.7");
  EXPECT_FALSE(b->all || b->detach || b->save);

  const std::string missing = "--local-host requires a value (e.g. 192.168.100.11)";
  for (const Args& bad : std::vector<Args>{{"--local-host"}, {"1", "--local-host="}, {"--local-host=   "},
                                           {"--local-host", "  "}}) {
    auto r = parseConnectArgs(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), missing);
  }
  // The local-target check's own refusal comes through unchanged.
  auto refused = parseConnectArgs({"--local-host", "169.254.169.254"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message(), missing);
  EXPECT_FALSE(refused.error().message().empty());
}

TEST(ConnectSelection, AnswerWords) {
  std::vector<api::Tunnel> ts = {tunnel("a1", "One"), tunnel("b2", "Two"), tunnel("c3", "Three")};
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"2 2", {"b2", "b2"}},
                                         {"0", {"a1", "b2", "c3"}},
                                         {"3 0 9", {"a1", "b2", "c3"}},
                                         {"", {}},
                                         {"   ", {}},
                                         {"x 1 9 -1 3", {"a1", "c3"}},
                                         {" 3\t1 ", {"c3", "a1"}},
                                         {"+2", {"b2"}},
                                         // Numbers that would wrap to 1 or 0 in 32 bits are no rows.
                                         {"4294967297 18446744073709551616 2", {"b2"}},
                                         {"99999999999999999999999 1", {"a1"}}}) {
    EXPECT_EQ(ids(selectionFromAnswer(c.answer, ts)), c.want) << "answer '" << c.answer << "'";
  }
}

TEST_F(TunnelCommandsTest, SelectionScreenListsTunnelsAndReadsOneLine) {
  std::vector<api::Tunnel> ts = {tunnel("a1", "Minecraft"), tunnel("b2222222222222222", "")};
  ts[1].Protocol = "udp";
  int reads = 0;
  auto chosen = interactiveSelect(ts, "dev-1", [&](std::string& line) {
    ++reads;
    line = "2";
    return true;
  });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(ids(chosen), std::vector<std::string>{"b2222222222222222"});
  std::string o = out_.str();
  EXPECT_NE(o.find("Select tunnels to connect"), std::string::npos);
  EXPECT_NE(o.find("  [0]  All tunnels"), std::string::npos);
  EXPECT_NE(o.find("  [1]  Minecraft  (TCP, :25565 → :31000)"), std::string::npos);
  EXPECT_NE(o.find("  [2]  b22222222222  (UDP, :25565 → :31000)"), std::string::npos);
  EXPECT_NE(o.find("Enter numbers (e.g. 1 3): "), std::string::npos);
}

// The tunnel name from the report: it set the terminal's title and wiped this very list.
TEST_F(TunnelCommandsTest, SelectionScreenShowsAHostileNameAsText) {
  const std::string R = "\xEF\xBF\xBD";
  std::vector<api::Tunnel> ts = {tunnel("a1", "Web"), tunnel("e2", "Evil\x1b]0;PWNED\x07\x1b[2J"), tunnel("c3", "Game")};
  ts[1].Protocol = "\x1b[8mudp";
  std::string answer = "2";
  auto chosen = interactiveSelect(ts, "dev-1", [&](std::string& line) {
    line = answer;
    return true;
  });
  EXPECT_EQ(ids(chosen), std::vector<std::string>{"e2"});  // still the tunnel itself that is chosen
  const std::string o = out_.str();
  EXPECT_TRUE(test::inertOnTerminal(o));
  EXPECT_NE(o.find("  [1]  Web  (TCP, :25565 → :31000)\n"), std::string::npos) << o;
  EXPECT_NE(o.find("  [2]  Evil" + R + "]0;PWNED" + R + R + "[2J  (" + R + "[8MUDP, :25565 → :31000)\n"), std::string::npos)
      << o;
  EXPECT_NE(o.find("  [3]  Game  (TCP, :25565 → :31000)\n"), std::string::npos) << o;
  EXPECT_NE(o.find("Enter numbers (e.g. 1 3): "), std::string::npos);

  // A name past the 24-byte limit is cut at a whole character, after it was made safe.
  out_.str("");
  ts = {tunnel("a1", "\x1b[2Jx\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90")};
  (void)interactiveSelect(ts, "", [](std::string&) { return false; });
  // 7 safe bytes and five of the seven three-byte characters: the sixth would end at byte 25.
  EXPECT_NE(out_.str().find("  [1]  " + R + "[2Jx\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB5  (TCP"),
            std::string::npos)
      << out_.str();
}

TEST(AttachWords, Table) {
  struct Case {
    std::string line;
    AttachWord want;
  };
  for (const auto& c : std::vector<Case>{{"d", AttachWord::detach},
                                         {" Q ", AttachWord::detach},
                                         {"QUIT", AttachWord::detach},
                                         {"detach", AttachWord::detach},
                                         {"STOP", AttachWord::stop},
                                         {" kill\r", AttachWord::stop},
                                         {"", AttachWord::none},
                                         {"stopp", AttachWord::none},
                                         {"dd", AttachWord::none}}) {
    EXPECT_EQ(attachWord(c.line), c.want) << c.line;
  }
}

// A pipe standing for the terminal's input.
struct InputPipe {
  InputPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~InputPipe() {
    closeWrite();
    ::close(fds[0]);
  }
  void write(const std::string& s) { EXPECT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // Whatever is still unread.
  std::string rest() {
    int fl = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, fl | O_NONBLOCK);
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::fcntl(fds[0], F_SETFL, fl);
    return s;
  }
  int fds[2] = {-1, -1};
};

TEST(AttachInput, ReaderTakesNothingBeyondItsLine) {
  InputPipe in;
  in.write("first\nsecond\nthird");
  Signal cancel;
  std::string line;
  ASSERT_TRUE(readLineUnlessCancelled(in.fds[0], line, cancel, 10ms));
  EXPECT_EQ(line, "first");
  EXPECT_EQ(in.rest(), "second\nthird");

  // Cancelled while waiting: returns without reading.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel.fire();
  });
  EXPECT_FALSE(readLineUnlessCancelled(in.fds[0], line, cancel, 5ms));
  t.join();
  in.write("later\n");
  EXPECT_EQ(in.rest(), "later\n");

  // End of input: a last unterminated line still counts, then false.
  Signal never;
  in.write("tail");
  in.closeWrite();
  ASSERT_TRUE(readLineUnlessCancelled(in.fds[0], line, never, 5ms));
  EXPECT_EQ(line, "tail");
  EXPECT_FALSE(readLineUnlessCancelled(in.fds[0], line, never, 5ms));
}

// A daemon whose "logs" sends two lines per session and then either ends the stream or
// follows until the client goes away; "stop" stops what it is asked to.
struct LogsDaemon {
  explicit LogsDaemon(bool follow)
      : daemon("0.3.10", [this, follow](const ipc::Request& r, const ipc::SendLine& send,
                                        Signal& gone) -> Result<ipc::Response> {
          if (r.cmd == "logs") {
            ipc::LogsArgs a;
            if (auto st = ipc::decodeRecord(r.args, a); !st) return fail(st.error());
            (void)send(a.id + ": one");
            (void)send(a.id + ": two");
            if (follow) {
              if (++following == 2) bothFollowing.fire();
              gone.waitFor(20s);
            }
            return ipc::Response{};
          }
          if (r.cmd == "stop") {
            ipc::StopArgs a;
            (void)ipc::decodeRecord(r.args, a);
            return test::dataResponse(ipc::StopResult{a.ids});
          }
          return fail("unknown command: " + r.cmd);
        }) {}
  std::vector<ipc::Request> of(const std::string& cmd) const {
    std::vector<ipc::Request> out;
    for (const auto& r : daemon.requests())
      if (r.cmd == cmd) out.push_back(r);
    return out;
  }
  std::atomic<int> following{0};
  Signal bothFollowing;
  FakeDaemon daemon;
};

std::vector<ipc::SessionInfo> twoSessions() {
  ipc::SessionInfo a, b;
  a.id = "aaaa1111";
  b.id = "bbbb2222";
  return {a, b};
}

AttachOptions attachOptions(int fd, Signal* detach = nullptr, Status alive = {}) {
  AttachOptions o;
  o.inputFd = fd;
  o.watchSignals = false;
  o.detach = detach;
  o.inputPoll = 5ms;
  o.daemonAlive = [alive] { return alive; };
  return o;
}

const Error kGone("dial tcp 127.0.0.1:1: connection refused");
const Error kSilent("the background daemon is not responding", "not_responding");

const char* kDetached = "Detached — tunnels keep running.  vdft ps · vdft logs · vdft stop";

TEST_F(TunnelCommandsTest, AttachStreamsEachSessionUntilTheDaemonEndsThem) {
  LogsDaemon d(false);
  InputPipe in;  // stays open: the reader must be cancelled, not wait for input
  ASSERT_TRUE(attachSessions(d.daemon.client(), twoSessions(), attachOptions(in.fds[0])));
  std::string o = out_.str();
  EXPECT_NE(o.find("Attached — Ctrl+C or 'd' to detach (tunnels keep running), 'stop' to stop them."),
            std::string::npos);
  for (const char* line : {"  aaaa1111: one\n", "  aaaa1111: two\n", "  bbbb2222: one\n", "  bbbb2222: two\n"})
    EXPECT_NE(o.find(line), std::string::npos) << line;
  EXPECT_NE(o.find(kDetached), std::string::npos);
  auto logs = d.of("logs");
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& r : logs) {
    ipc::LogsArgs a;
    ASSERT_TRUE(ipc::decodeRecord(r.args, a));
    EXPECT_TRUE(a.follow);
    EXPECT_EQ(a.tail, 20);
  }
  EXPECT_TRUE(d.of("stop").empty());
}

// Log lines carry the service's and the local server's words. The service's error below
// tries to end its line and forge one that looks like the daemon's; a log line is one line,
// so its line break shows as a replacement and nothing is left for the terminal.
const std::string kForgingLine =
    "[tcp] \x1b]0;PWNED\x07HTTP 502: <html>\r\n[tcp] connected\x1b[2J\xC2\x9B" "1;1H";
const std::string kForgingLineShown = "[tcp] " + std::string(kReplacementChar) + "]0;PWNED" +
                                      std::string(kReplacementChar) + "HTTP 502: <html>" +
                                      std::string(kReplacementChar) + std::string(kReplacementChar) +
                                      "[tcp] connected" + std::string(kReplacementChar) + "[2J" +
                                      std::string(kReplacementChar) + "1;1H";

TEST_F(TunnelCommandsTest, AttachShowsEachLogLineAsOneLineOfText) {
  FakeDaemon d("0.3.10", [](const ipc::Request& r, const ipc::SendLine& send, Signal&) -> Result<ipc::Response> {
    if (r.cmd != "logs") return fail("unknown command: " + r.cmd);
    (void)send(kForgingLine);
    (void)send("[tcp] connected");
    return ipc::Response{};
  });
  InputPipe in;
  ipc::SessionInfo s;
  s.id = "aaaa1111";
  ASSERT_TRUE(attachSessions(d.client(), {s}, attachOptions(in.fds[0])));
  const std::string o = out_.str();
  EXPECT_NE(o.find("\n  " + kForgingLineShown + "\n  [tcp] connected\n"), std::string::npos) << o;
  EXPECT_TRUE(test::inertOnTerminal(o));
}

TEST_F(TunnelCommandsTest, LogsShowsEachLogLineAsOneLineOfText) {
  test::TempHome home;
  FakeDaemon d(
      Version(),
      [](const ipc::Request& r, const ipc::SendLine& send, Signal&) -> Result<ipc::Response> {
        if (r.cmd == "list") {
          ipc::SessionInfo s;
          s.id = "aaaa1111";
          return test::dataResponse(ipc::ListResult{{s}});
        }
        if (r.cmd == "logs") {
          (void)send(kForgingLine);
          (void)send("[tcp] connected");
        }
        ipc::Response ok;
        ok.ok = true;
        return ok;
      },
      home.configDir());
  ASSERT_TRUE(runLogs({}));
  EXPECT_EQ(out_.str(), kForgingLineShown + "\n[tcp] connected\n");
}

TEST_F(TunnelCommandsTest, AttachWordsDetachOrStopAndLeaveLaterInput) {
  struct Case {
    std::string input;
    bool stops;
    std::string rest;
  };
  for (const auto& c : std::vector<Case>{{"hello\n  D \nnext line\n", false, "next line\n"},
                                         {"Stop\nvdft ps\n", true, "vdft ps\n"},
                                         {"KILL\n", true, ""}}) {
    out_.str("");
    LogsDaemon d(true);
    InputPipe in;
    in.write(c.input);
    ASSERT_TRUE(attachSessions(d.daemon.client(), twoSessions(), attachOptions(in.fds[0])));
    EXPECT_EQ(in.rest(), c.rest) << c.input;
    std::string o = out_.str();
    if (c.stops) {
      auto stops = d.of("stop");
      ASSERT_EQ(stops.size(), 1u);
      ipc::StopArgs a;
      ASSERT_TRUE(ipc::decodeRecord(stops[0].args, a));
      EXPECT_EQ(a.ids, (std::vector<std::string>{"aaaa1111", "bbbb2222"}));
      EXPECT_FALSE(a.all);
      EXPECT_NE(o.find("Stopped: aaaa1111, bbbb2222"), std::string::npos) << o;
      EXPECT_EQ(o.find("Detached"), std::string::npos);
    } else {
      EXPECT_TRUE(d.of("stop").empty());
      EXPECT_NE(o.find(kDetached), std::string::npos) << o;
    }
  }
}

TEST_F(TunnelCommandsTest, AttachDetachesOnTheDetachEventAfterInputEnded) {
  LogsDaemon d(true);
  InputPipe in;
  in.closeWrite();  // end of input detaches nothing
  Signal detach;
  std::thread ctrlC([&] {
    ASSERT_TRUE(d.bothFollowing.waitFor(10s));
    detach.fire();
  });
  ASSERT_TRUE(attachSessions(d.daemon.client(), twoSessions(), attachOptions(in.fds[0], &detach)));
  ctrlC.join();
  EXPECT_NE(out_.str().find(kDetached), std::string::npos);
  EXPECT_TRUE(d.of("stop").empty());
}

TEST_F(TunnelCommandsTest, AttachReportsADaemonThatWentAway) {
  LogsDaemon d(false);
  InputPipe in;
  auto st = attachSessions(d.daemon.client(), twoSessions(), attachOptions(in.fds[0], nullptr, fail(kGone)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the background daemon stopped; its tunnels are no longer running (see daemon.log)");

  // Streams that ended against a daemon that holds its port without answering: it did not
  // stop, and nothing is known of its tunnels.
  out_.str("");
  LogsDaemon frozen(false);
  st = attachSessions(frozen.daemon.client(), twoSessions(), attachOptions(in.fds[0], nullptr, fail(kSilent)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the background daemon is not responding");
}

// A stop asked while attached that the daemon did not carry out is never shown as done.
TEST_F(TunnelCommandsTest, AttachNeverClaimsAStopThatFailed) {
  struct Case {
    Status alive;  // what a ping says after the failed stop
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{fail(kSilent), "the background daemon is not responding"},
                                         {{}, "stop refused"},
                                         {fail(kGone), "the background daemon stopped before answering: stop refused"}}) {
    out_.str("");
    FakeDaemon d("0.3.10", [](const ipc::Request& r, const ipc::SendLine& send, Signal& gone) -> Result<ipc::Response> {
      if (r.cmd == "logs") {
        (void)send("a line");
        gone.waitFor(20s);  // follows until the attachment ends
        return ipc::Response{};
      }
      return fail("stop refused");
    });
    InputPipe in;
    in.write("stop\n");
    ipc::SessionInfo s;
    s.id = "aaaa1111";
    auto st = attachSessions(d.client(), {s}, attachOptions(in.fds[0], nullptr, c.alive));
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(out_.str().find("Stopped:"), std::string::npos) << out_.str();
    EXPECT_EQ(out_.str().find("Detached"), std::string::npos) << out_.str();
  }
}

// `logs --tail`: every count the request can carry goes to the daemon as typed (0 and less
// mean every buffered line there); a count beyond it is a usage error that asks nothing.
TEST_F(TunnelCommandsTest, LogsPassesEveryTailTheRequestCanCarry) {
  test::TempHome home;
  FakeDaemon d("0.3.10", [](const ipc::Request& r, const ipc::SendLine& send, Signal&) -> Result<ipc::Response> {
    ipc::Response ok;
    ok.ok = true;
    if (r.cmd == "logs") (void)send("a line");
    return ok;
  }, home.configDir());
  auto logsRequests = [&] {
    std::vector<ipc::Request> out;
    for (const auto& r : d.requests())
      if (r.cmd == "logs") out.push_back(r);
    return out;
  };
  auto lastTail = [&]() -> std::optional<int> {
    auto rs = logsRequests();
    if (rs.empty()) return std::nullopt;
    ipc::LogsArgs a;
    if (!ipc::decodeRecord(rs.back().args, a)) return std::nullopt;
    EXPECT_EQ(a.id, "aaaa1111");
    return a.tail;
  };
  struct Case {
    std::string typed;
    int sent;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"-1", -1},
                                         {"-2147483648", std::numeric_limits<int>::min()},
                                         {"2147483647", std::numeric_limits<int>::max()},
                                         {"+7", 7},
                                         {"many", 100}}) {
    ASSERT_TRUE(runLogs({"aaaa1111", "--tail", c.typed})) << c.typed;
    EXPECT_EQ(lastTail(), c.sent) << c.typed;
  }
  std::string sixLines;
  for (int i = 0; i < 6; ++i) sixLines += "a line\n";
  EXPECT_EQ(out_.str(), sixLines);
  // Refused before the daemon is asked anything, the ping included.
  const std::size_t asked = d.requests().size();
  for (const std::string typed : {"2147483648", "-2147483649", "99999999999999999999999"}) {
    auto st = runLogs({"aaaa1111", "--tail", typed});
    ASSERT_FALSE(st) << typed;
    EXPECT_EQ(st.error().message(), "--tail " + typed +
                                        " is out of range (-2147483648 to 2147483647; 0 or less shows every line); "
                                        "usage: vdft logs <id> [--follow] [--tail <lines>]");
  }
  EXPECT_EQ(d.requests().size(), asked);
}

TEST(SessionSelectors, RowsBecomeSessionIDs) {
  ipc::SessionInfo live;
  live.id = "6fc2dc65";
  live.label = "Minecraft";
  FakeDaemon d("0.3.10", [&](const ipc::Request& r, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
    return test::dataResponse(ipc::ListResult{{live}});
  });
  std::vector<api::Tunnel> tunnels = {tunnel("6fc2dc65-aaaa", "Minecraft"), tunnel("77777777-bbbb", "Voice")};
  int listed = 0;
  TunnelLister lister = [&]() -> std::optional<std::vector<api::Tunnel>> {
    ++listed;
    return tunnels;
  };

  // No row numbers: nothing is asked.
  auto r = resolveSessionSelectors(d.client(), {"voice", "6fc2"}, lister);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"voice", "6fc2"}));
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(d.requests().empty());

  r = resolveSessionSelectors(d.client(), {"1", "name"}, lister);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"6fc2dc65", "name"}));

  r = resolveSessionSelectors(d.client(), {"2"}, lister);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'Voice' (#2) is not running — start it with 'vdft connect 2'");
  r = resolveSessionSelectors(d.client(), {"99"}, lister);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no tunnel at #99 (you have 2)");
  // Large rows are rows too, named as typed: never a selector the daemon matches nothing with.
  for (const std::string row : {"99999999999", "4294967297", "+123456789012345678901234567890"}) {
    r = resolveSessionSelectors(d.client(), {"name", row}, lister);
    ASSERT_FALSE(r) << row;
    EXPECT_EQ(r.error().message(), "no tunnel at #" + std::string(row[0] == '+' ? row.substr(1) : row) + " (you have 2)");
  }

  // Without a tunnel list the selectors stay as written.
  r = resolveSessionSelectors(d.client(), {"2"}, [] { return std::optional<std::vector<api::Tunnel>>{}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"2"});

  EXPECT_TRUE(sessionMatches(live, "MINECRAFT"));
  EXPECT_TRUE(sessionMatches(live, "6FC2DC65"));
  EXPECT_FALSE(sessionMatches(live, "6fc2"));
}

}  // namespace
}  // namespace vdft::cli
