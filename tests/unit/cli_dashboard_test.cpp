// The dashboard: what typed lines select, how commands are dispatched, what each screen
// shows, and the prompt loop driven by scripted input (signed out, no daemon).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/dashboard.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"
#include "support/api_sim.hpp"
#include "support/config_env.hpp"
#include "support/front_fake_daemon.hpp"

namespace vdft::cli {
namespace {

// Command output goes into out_, with colours off and the width pinned to 120, so the tests can
// compare plain text that does not depend on the terminal running them.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerCommands();
    setColorEnabled(false);
    setOutput(&out_);
    setTermWidthOverride(120);
  }
  void TearDown() override {
    // The output target is a raw pointer to a member of this fixture, so it has to be withdrawn
    // before the fixture is destroyed.
    setOutput(nullptr);
    setTermWidthOverride(0);
  }
  // Returns what was written since the last call and empties the buffer, so a check for missing
  // text cannot trip over an earlier render.
  std::string take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  static bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

  std::ostringstream out_;
};

// The number runs through the derived fields: tunnel(1) has ID "a0000001-tunnel", name T1, local
// port 25001 and remote port 30001.
api::Tunnel tunnel(int n, std::string status = "active") {
  api::Tunnel t;
  t.ID = fmt::format("{:08x}-tunnel", 0xa0000000u + static_cast<unsigned>(n));
  t.Name = fmt::format("T{}", n);
  t.Protocol = "tcp";
  t.LocalPort = 25000 + n;
  t.RemotePort = 30000 + n;
  t.Status = std::move(status);
  return t;
}

// Filling creds is what makes the state count as signed in. signedIn(0) is therefore a user
// without tunnels, which the screens treat differently from an empty tuiState.
tuiState signedIn(int tunnels) {
  tuiState st;
  config::Credentials c;
  c.Username = "demo";
  c.Email = "demo@veldrift.test";
  c.DeviceID = "dev-0123456789abcdef0123456789abcdef";
  st.creds = c;
  st.planName = "PRO";
  for (int i = 1; i <= tunnels; ++i) st.tunnels.push_back(tunnel(i));
  return st;
}

TEST_F(DashboardTest, TypedLinesSelectActions) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    DashAction action;
  };
  // Parsing splits on runs of blanks and tabs and removes a leading "vdft", also when typed as
  // "VDFT", so "VDFT\tconnect 1  3" gives three words. A bare "vdft" and a blank line both leave
  // no words.
  for (const auto& c : std::vector<Case>{
           {"  vdft ps  ", {"ps"}, DashAction::ps},
           {"VDFT\tconnect 1  3", {"connect", "1", "3"}, DashAction::connect},
           {"?", {"?"}, DashAction::help},
           {"--help", {"--help"}, DashAction::help},
           {"exit", {"exit"}, DashAction::quit},
           {"q", {"q"}, DashAction::quit},
           {"home", {"home"}, DashAction::refresh},
           {"dashboard", {"dashboard"}, DashAction::refresh},
           {"-v", {"-v"}, DashAction::version},
           {"ls", {"ls"}, DashAction::tunnels},
           {"running", {"running"}, DashAction::ps},
           {"usage", {"usage"}, DashAction::stats},
           {"start web", {"start", "web"}, DashAction::connect},
           {"attach abc", {"attach", "abc"}, DashAction::attach},
           {"whoami", {"whoami"}, DashAction::status},
           {"cfg", {"cfg"}, DashAction::config},
           {"daemon", {"daemon"}, DashAction::daemon},
           {"update", {"update"}, DashAction::update},
           {"private status", {"private", "status"}, DashAction::none},  // the command table's
           {"vdft", {}, DashAction::none},
           {"   ", {}, DashAction::none},
       }) {
    auto words = parseDashboardInput(c.line);
    EXPECT_EQ(words, c.words) << c.line;
    std::string first = words.empty() ? "" : toLower(words.front());
    EXPECT_EQ(dashboardAction(first), c.action) << c.line;
  }
  // The pause after the command-like actions follows an empty line; the others do not.
  EXPECT_TRUE(dashboardBlankBeforePause(DashAction::connect));
  EXPECT_TRUE(dashboardBlankBeforePause(DashAction::update));
  EXPECT_FALSE(dashboardBlankBeforePause(DashAction::ps));
  EXPECT_FALSE(dashboardBlankBeforePause(DashAction::login));
}

TEST_F(DashboardTest, DispatchRunsTableCommandsByNameOrAlias) {
  // The handler stays in the table after this test returns, so what it writes to must outlive the
  // test body. The flag keeps a repeated run from adding the command twice.
  static Args seen;
  static bool registered = false;
  if (!registered) {
    Register({"dashprobe", {"dp"}, "Probe\n", [](const Args& a) -> Status {
                seen = a;
                if (!a.empty() && a.front() == "bad") return fail("probe failed");
                return {};
              }});
    registered = true;
  }
  // The first value says whether the table knew the word, the second carries the handler's own
  // result. "DP" finds the alias dp despite its case, and the handler gets the arguments without
  // the command word.
  auto [handled, st] = dispatchDashboardCommand("DP", {"x", "y"});
  EXPECT_TRUE(handled);
  EXPECT_TRUE(st);
  EXPECT_EQ(seen, (Args{"x", "y"}));
  auto [handled2, st2] = dispatchDashboardCommand("dashprobe", {"bad"});
  EXPECT_TRUE(handled2);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "probe failed");
  auto [handled3, st3] = dispatchDashboardCommand("nosuchcommand", {});
  EXPECT_FALSE(handled3);
}

TEST_F(DashboardTest, TunnelBoxStates) {
  // Fifteen tunnels: twelve rows and the rest summarised.
  renderTunnelBox(signedIn(15));
  std::string s = take();
  EXPECT_TRUE(has(s, "Tunnels")) << s;
  EXPECT_TRUE(has(s, "NAME")) << s;
  EXPECT_TRUE(has(s, "T12 ")) << s;
  EXPECT_FALSE(has(s, "T13")) << s;
  EXPECT_TRUE(has(s, "+3 more")) << s;

  renderTunnelBox(signedIn(12));
  s = take();
  EXPECT_TRUE(has(s, "T12 ")) << s;
  EXPECT_FALSE(has(s, "more")) << s;

  renderTunnelBox(signedIn(0));
  EXPECT_TRUE(has(take(), "No tunnels — create one at ")) << s;

  renderTunnelBox(tuiState{});
  EXPECT_TRUE(has(take(), "  Type login to sign in and view your tunnels"));

  tuiState broken = signedIn(3);
  broken.listErr = Error("connection refused");
  renderTunnelBox(broken);
  s = take();
  EXPECT_TRUE(has(s, "  ✗ Could not load tunnels")) << s;
  EXPECT_TRUE(has(s, "  connection refused")) << s;
  EXPECT_FALSE(has(s, "T1")) << s;

  // A message of several lines (the service's body quoted in it) stays inside the box, each
  // line indented under the heading.
  broken.listErr = Error("list tunnels: HTTP 502\r\n<html>\n\x1b[2Jgateway");
  renderTunnelBox(broken);
  s = take();
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::string> lines = split(s, "\n");
  auto lineWith = [&](const std::string& text) {
    for (const auto& l : lines)
      if (has(l, text)) return l;
    return std::string();
  };
  const std::string heading = lineWith("✗ Could not load tunnels");
  ASSERT_FALSE(heading.empty()) << s;
  const std::size_t indent = heading.find("✗");
  for (const std::string& part : {std::string("list tunnels: HTTP 502"), std::string("<html>"), R + "[2Jgateway"}) {
    const std::string l = lineWith(part);
    ASSERT_FALSE(l.empty()) << part << "\n" << s;
    EXPECT_EQ(l.find(part), indent) << l;      // under the heading, not at the box's edge
    EXPECT_EQ(l.find("│"), heading.find("│")) << l;  // and inside the box
  }
}

TEST_F(DashboardTest, StatsLineCountsAndBandwidth) {
  tuiState st = signedIn(4);
  st.tunnels[1].Status = "disabled";
  st.tunnels[2].IsLive = true;
  ipc::SessionInfo live;
  live.id = st.tunnels[3].ID.substr(0, 8);
  live.state = "live";
  st.sessions[live.id] = live;
  api::Stats stats;
  stats.Bandwidth.BytesIn = 3 * 1048576 + 524288;  // 3.5 MB
  stats.Bandwidth.BytesOut = 1048576 / 4;           // 0.25 MB
  stats.Bandwidth.UsedMB = 12.345;
  st.stats = stats;
  renderStatsLine(st);
  std::string s = take();
  EXPECT_TRUE(has(s, "4 tunnels  •  3 enabled  •  2 live")) << s;
  EXPECT_TRUE(has(s, "daily ↓ 3.50 MB  •  ↑ 0.25 MB  •  total 12.35 MB")) << s;

  // Without statistics only the counts; signed out or failed listing: nothing.
  st.stats.reset();
  renderStatsLine(st);
  s = take();
  EXPECT_TRUE(has(s, "4 tunnels")) << s;
  EXPECT_FALSE(has(s, "daily")) << s;
  renderStatsLine(tuiState{});
  EXPECT_EQ(take(), "");
  st.listErr = Error("x");
  renderStatsLine(st);
  EXPECT_EQ(take(), "");

  // A session counts for the tunnel whose ID's first 8 bytes are its key, and for no other:
  // the session of "abcdef" is not one of a tunnel whose ID goes on with "€".
  tuiState keys = signedIn(2);
  keys.tunnels[0].ID = "abcdef";
  keys.tunnels[1].ID = "abcdef\xE2\x82\xAC-1";
  ipc::SessionInfo six;
  six.id = "abcdef";
  six.state = "live";
  keys.sessions[six.id] = six;
  renderStatsLine(keys);
  EXPECT_TRUE(has(take(), "2 tunnels  •  2 enabled  •  1 live"));
}

TEST_F(DashboardTest, HintsFollowTheState) {
  renderCommandHints(tuiState{});
  EXPECT_TRUE(has(take(), "get started — type login · help · quit"));

  tuiState st = signedIn(2);
  renderCommandHints(st);
  std::string s = take();
  EXPECT_TRUE(has(s, "tip: connect runs tunnels in the background — they keep running after you close this.")) << s;
  EXPECT_TRUE(has(s, "commands — connect · private · ps · tunnels · status · refresh · help · quit")) << s;

  // One entry in the session map, even a blank one, switches the hints from starting tunnels to
  // managing running ones.
  st.sessions["a0000001"] = ipc::SessionInfo{};
  renderCommandHints(st);
  s = take();
  EXPECT_TRUE(has(s, "running — logs <id> · attach <id> · stop <id> · connect · refresh · quit")) << s;
  EXPECT_FALSE(has(s, "tip:")) << s;
}

TEST_F(DashboardTest, PageShowsOutputBoxOnlyWhenThereIsOutput) {
  tuiState st = signedIn(1);
  renderDashboard(st);
  std::string s = take();
  EXPECT_TRUE(has(s, "demo <demo@veldrift.test>")) << s;
  EXPECT_FALSE(has(s, "Output")) << s;
  st.output = {"could not load tunnel data", "boom"};
  renderDashboard(st);
  s = take();
  EXPECT_TRUE(has(s, "Output")) << s;
  EXPECT_TRUE(has(s, "  could not load tunnel data")) << s;
  EXPECT_LT(s.find("Output"), s.find("commands —")) << s;

  printPrompt();
  EXPECT_EQ(take(), "\n" + contentMargin() + "vdft › ");
}

TEST_F(DashboardTest, StatusScreen) {
  tuiState st = signedIn(1);
  renderStatusScreen(st);
  std::string s = take();
  EXPECT_TRUE(has(s, "Device: dev-0123456789abcdef0123456789…")) << s;  // 30 bytes kept
  EXPECT_TRUE(has(s, "Service: idle (no tunnels running)")) << s;
  // The session count is the size of the map, so blank entries are enough.
  st.sessions["a"] = {};
  st.sessions["b"] = {};
  renderStatusScreen(st);
  EXPECT_TRUE(has(take(), "Service: running · 2 session(s)"));
  renderStatusScreen(tuiState{});
  s = take();
  EXPECT_TRUE(has(s, "Not logged in")) << s;
  EXPECT_TRUE(has(s, "Type login to sign in")) << s;
  EXPECT_FALSE(has(s, "Device:")) << s;
}

// The dashboard's screens draw the shared pieces whole, as the other views do: the logo with
// its tagline under it, and the account bar with its 84-column rule.
TEST_F(DashboardTest, EveryScreenDrawsTheTaglineAndTheAccountBarsRule) {
  const std::string lastLogoRow = trim(split(renderLogo(), "\n").back());
  const std::string tagline = "Expose local servers to the internet";
  std::string rule;
  for (int i = 0; i < 84; ++i) rule += "\xe2\x94\x80";
  struct Case {
    const char* name;
    std::function<void()> draw;
    std::string bar;  // how the account bar's line begins, "" when the screen has none
  };
  const tuiState in = signedIn(1);
  const std::string account = "demo <demo@veldrift.test>  ";
  const std::string signedOut = "● Not logged in  —  type login to sign in";
  for (const Case& c : {Case{"page", [&] { renderDashboard(in); }, account},
                        Case{"page signed out", [] { renderDashboard(tuiState{}); }, signedOut},
                        Case{"status screen", [&] { renderStatusScreen(in); }, account},
                        Case{"status screen signed out", [] { renderStatusScreen(tuiState{}); }, ""},
                        Case{"help", [] { renderHelp(); }, ""}}) {
    SCOPED_TRACE(c.name);
    c.draw();
    std::vector<std::string> lines = split(take(), "\n");
    for (auto& l : lines) l = trim(l);
    auto logo = std::find(lines.begin(), lines.end(), lastLogoRow);
    ASSERT_TRUE(logo != lines.end() && logo + 2 < lines.end());
    EXPECT_EQ(logo[1], "");
    EXPECT_EQ(logo[2], tagline);
    if (c.bar.empty()) continue;
    auto bar = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.bar); });
    ASSERT_TRUE(bar != lines.end() && bar + 1 < lines.end()) << join(lines, "\n");
    EXPECT_EQ(bar[1], rule);
  }
}

TEST_F(DashboardTest, HelpListsCommandsAndDashboardWordsSorted) {
  renderHelp();
  std::string s = take();
  EXPECT_TRUE(has(s, "Every command below can be typed here or run as 'vdft <command>' in a terminal.")) << s;
  auto refresh = s.find("refresh (r)");
  auto quit = s.find("quit (q, exit)");
  auto ps = s.find("  ps");
  // npos is the largest possible position, so without these assertions a missing "refresh (r)"
  // would pass the order check below.
  ASSERT_NE(refresh, std::string::npos) << s;
  ASSERT_NE(quit, std::string::npos) << s;
  ASSERT_NE(ps, std::string::npos) << s;
  EXPECT_LT(ps, quit);
  EXPECT_LT(quit, refresh);
  EXPECT_TRUE(has(s, "Close the dashboard without stopping tunnels")) << s;
}

// Choosing the session to attach to, against a daemon stand-in (no attaching happens: every
// case fails before it).
TEST_F(DashboardTest, AttachChoosesOneSession) {
  test::TempHome home;
  EXPECT_EQ(dashboardAttach({}).error().message(), "no background daemon running");

  std::vector<ipc::SessionInfo> sessions;
  test::FakeDaemon d(
      Version(),
      [&](const ipc::Request& r, const ipc::SendLine&, Signal&) -> Result<ipc::Response> {
        if (r.cmd == "list") return test::dataResponse(ipc::ListResult{sessions});
        ipc::Response ok;
        ok.ok = true;
        return ok;
      },
      home.configDir());
  EXPECT_EQ(dashboardAttach({}).error().message(), "no running sessions");
  ipc::SessionInfo a, b;
  a.id = "aaaa1111";
  a.label = "Web";
  b.id = "bbbb2222";
  b.label = "Game";
  sessions = {a, b};
  EXPECT_EQ(dashboardAttach({}).error().message(), "specify a session id (see 'ps')");
  EXPECT_EQ(dashboardAttach({"Nope"}).error().message(), "no such session: Nope");
  EXPECT_EQ(dashboardAttach({"aaaa"}).error().message(), "no such session: aaaa");  // IDs match whole
}

// Signed out with no daemon: unknown words, version, help for a word, then quitting; and
// the end of input leaves instead of redrawing forever.
TEST_F(DashboardTest, PromptLoopSignedOut) {
  test::TempHome home;
  // Builds a line reader for the loop: each call hands over the next line, and false means the end
  // of input. The inner lambda is mutable because it uses up its own copy of the lines.
  auto script = [](std::deque<std::string> lines) {
    return [lines = std::move(lines)](std::string& line) mutable {
      if (lines.empty()) return false;
      line = lines.front();
      lines.pop_front();
      return true;
    };
  };
  // Each empty string answers the pause after a command's output; without it the pause would
  // swallow the next command. "q" ends the loop, so the last line stays in the script.
  ASSERT_TRUE(runDashboardREPL(script({"Bogus thing", "", "vdft version", "", "ps -h", "", "attach", "", "q",
                                       "never read"})));
  std::string s = take();
  EXPECT_TRUE(has(s, "get started — type login")) << s;
  EXPECT_TRUE(has(s, "Unknown command: Bogus")) << s;
  EXPECT_TRUE(has(s, "Type help for available commands.")) << s;
  EXPECT_TRUE(has(s, "\nvdft v" + Version() + "\n")) << s;
  EXPECT_TRUE(has(s, "Aliases: sessions, running")) << s;  // "ps -h" shows the command's help
  EXPECT_TRUE(has(s, "Error: no background daemon running")) << s;
  EXPECT_TRUE(has(s, "Press Enter to return…")) << s;
  EXPECT_TRUE(has(s, std::string(kClearScreen))) << s;

  // The empty line redraws the page, and the end of input then leaves the loop. An extra redraw
  // would raise the escape count above six.
  ASSERT_TRUE(runDashboardREPL(script({""})));
  s = take();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\x1b'), 6) << s;  // two draws, then out
}

// The dashboard refreshes the token at every redraw. A refreshed pair it could not save
// (the disk full) lives only in its client, which it keeps from one redraw to the next:
// rebuilt from the file, the client would start from the spent pair and the page would lose
// the account. Once the file takes writes again, the pair is saved.
TEST_F(DashboardTest, ARedrawKeepsThePairItCouldNotSave) {
  test::TempHome home;
  test::SimService svc(false);
  config::SetDevMode(true);
  struct DevOff {
    ~DevOff() { config::SetDevMode(false); }
  } devOff;
  test::ScopedEnv base("VDFT_API_BASE", svc.primaryUrl());
  test::ScopedEnv secondary("VDFT_API_BASE_SECONDARY", std::nullopt);
  config::Credentials c;
  c.Token = svc.token;
  c.RefreshToken = svc.refreshToken;
  c.UserID = svc.userId;
  c.Email = "ada@example.test";
  c.DeviceID = svc.deviceId;
  c.WorkspaceID = "personal";
  ASSERT_TRUE(config::Save(c));
  const std::string blocker = config::CredentialsPath() + ".tmp";
  ASSERT_TRUE(mkdirAll(blocker, 0700));

  tuiState st;
  st.refresh();
  ASSERT_FALSE(st.listErr) << st.listErr->message();
  ASSERT_TRUE(st.client);
  const std::string live = st.client->RefreshToken();
  EXPECT_NE(config::Load()->RefreshToken, live);  // refreshed, not saved

  svc.state->expireAccessTokens(svc.userId);
  st.refresh();
  ASSERT_FALSE(st.listErr) << st.listErr->message();
  EXPECT_TRUE(st.signedIn());
  EXPECT_NE(st.client->RefreshToken(), live);  // refreshed again, from the live pair

  ASSERT_TRUE(std::filesystem::remove(blocker));
  st.refresh();
  ASSERT_FALSE(st.listErr) << st.listErr->message();
  auto file = config::Load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Token, st.client->Token());
  EXPECT_EQ(file->RefreshToken, st.client->RefreshToken());
}

}  // namespace
}  // namespace vdft::cli
