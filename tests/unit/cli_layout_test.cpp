// Terminal layout and the live views' formatting helpers.
#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/views.hpp"
#include "support/config_env.hpp"
#include "support/terminal_check.hpp"

namespace vdft::cli {
namespace {

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setColorEnabled(false);
    setOutput(&out_);
    setTermWidthOverride(120);
  }
  void TearDown() override {
    setOutput(nullptr);
    setTermWidthOverride(0);
  }
  std::ostringstream out_;
};

api::Tunnel tunnel(std::string id, std::string name, std::string status = "active") {
  api::Tunnel t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Protocol = "tcp";
  t.LocalPort = 25565;
  t.RemotePort = 31000;
  t.Status = std::move(status);
  return t;
}

// One table for the edge cases of the formatting helpers: what each call gives.
TEST_F(LayoutTest, FormattingEdgeCases) {
  const std::int64_t now = 1'700'000'000;
  ipc::SessionInfo s11, s12;
  s11.label = "abcdefghijk";   // 11 bytes: whole
  s12.label = "abcdefghijkl";  // 12 bytes: 10 + "…"
  api::Tunnel t13 = tunnel("6fc2dc65aa", "abcdefghijklm");  // 13 bytes
  api::Tunnel t12 = tunnel("6fc2dc65aa", "abcdefghijkl");   // 12 bytes
  api::Tunnel noName = tunnel("6fc2dc65aa", "");
  noName.Subdomain = "mysub";
  api::Tunnel longNode = tunnel("6fc2dc65aa", "x");
  longNode.NodeName = "frankfurt-01";

  struct Case {
    std::string name, got, want;
  };
  std::vector<Case> cases = {
      {"bytes 1023", humanBytes(1023), "1023B"},
      {"bytes 1024", humanBytes(1024), "1K"},
      {"bytes 1536", humanBytes(1536), "2K"},
      {"bytes 1.5M", humanBytes(1572864), "1.5M"},
      {"bytes 1G", humanBytes(1073741824), "1.0G"},
      {"uptime none", fmtUptime(0, now), "—"},
      {"uptime future", fmtUptime(now + 50, now), "0s"},
      {"uptime 45s", fmtUptime(now - 45, now), "45s"},
      {"uptime 90s", fmtUptime(now - 90, now), "1m"},
      {"uptime 23h59m", fmtUptime(now - (23 * 3600 + 59 * 60), now), "23h59m"},
      {"uptime 25h", fmtUptime(now - 25 * 3600, now), "1d1h"},
      {"ports default host", formatLocalPorts("", 25565, 31000), "25565 → 31000"},
      {"ports LOCALHOST", formatLocalPorts(" LOCALHOST ", 80, 81), "80 → 81"},
      {"ports ::1", formatLocalPorts("::1", 80, 81), "80 → 81"},
      {"ports lan host", formatLocalPorts("192.168.1.20", 80, 81), "192.168.1.20:80 → 81"},
      {"state live", sessionStateLabel("live"), "● live"},
      {"state stopped", sessionStateLabel("stopped"), "○ stopped"},
      {"state other", sessionStateLabel("weird"), "weird"},
      {"health ok", healthLabel("ok"), "● ok"},
      {"health empty", healthLabel(""), "○ n/a"},
      {"status dot", statusDot("Online"), "● Online"},
      {"tunnel status active", statusLabel("active"), "enabled"},
      {"tunnel status inactive", statusLabel("inactive"), "disabled"},
      {"tunnel status other", statusLabel("suspended"), "suspended"},
      {"session label 11", trim(formatSessionRow(s11)).substr(0, 30).find("abcdefghijk ") != std::string::npos ? "whole" : "cut", "whole"},
      {"session label 12", formatSessionRow(s12).find("abcdefghij… ") != std::string::npos ? "cut" : "whole", "cut"},
      {"tunnel name 13", formatTunnelRow(0, {}, "", t13).find("abcdefghijk… ") != std::string::npos ? "cut" : "whole", "cut"},
      {"tunnel name 12", formatTunnelRow(0, {}, "", t12).find("abcdefghijkl ") != std::string::npos ? "whole" : "cut", "whole"},
      {"tunnel subdomain", formatTunnelRow(0, {}, "", noName).find("mysub") != std::string::npos ? "yes" : "no", "yes"},
      {"tunnel node cut", formatTunnelRow(0, {}, "", longNode).find("frankfurt… ") != std::string::npos ? "cut" : "whole", "cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(LayoutTest, RowsKeepTheirColumns) {
  api::Tunnel t = tunnel("6fc2dc65aa", "Minecraft");
  t.NodeName = "eu-1";
  std::string row = formatTunnelRow(1, {}, "", t);
  EXPECT_EQ(row, "  2   Minecraft     TCP   25565 → 31000   eu-1        enabled   idle");
  EXPECT_EQ(tunnelTableHeader(),
            "  #   NAME          TYPE  PORTS           NODE        STATUS    LIVE\n  " + [] {
              std::string r;
              for (int i = 0; i < 78; ++i) r += "─";
              return r;
            }());

  ipc::SessionInfo s;
  s.id = "6fc2dc65";
  s.label = "Minecraft";
  s.localPort = 25565;
  s.remotePort = 31000;
  s.state = "live";
  s.health = "ok";
  s.bytesIn = 2048;
  s.bytesOut = 10;
  s.mode = "nethernet";
  s.experimental = true;
  s.startedAt = 0;
  EXPECT_EQ(formatSessionRow(s),
            "  6fc2dc65 Minecraft   25565 → 31000         ● live         ● ok    ↓2K ↑10B    —  NetherNet · Experimental");

  // Dropped datagrams follow the last column; none, nothing.
  s.mode.clear();
  s.experimental = false;
  s.udpDropped = 1234;
  EXPECT_EQ(formatSessionRow(s),
            "  6fc2dc65 Minecraft   25565 → 31000         ● live         ● ok    ↓2K ↑10B    —  1234 datagrams dropped");
}

// The display column at which each column of a row starts never follows a non-blank.
void expectGapsBefore(const std::string& row, const std::vector<std::size_t>& starts) {
  std::vector<std::string> cells;  // one entry per display column
  for (std::size_t i = 0; i < row.size();) {
    std::size_t start = i;
    decodeUtf8(row, i);
    std::string ch = row.substr(start, i - start);
    for (std::size_t w = displayWidth(ch); w > 0; --w) cells.push_back(w == 1 ? ch : "");
  }
  for (std::size_t c : starts) {
    ASSERT_GT(c, 0u);
    ASSERT_LT(c, cells.size()) << row;
    EXPECT_EQ(cells[c - 1], " ") << "no gap before column " << c << " in\n" << row;
  }
}

TEST_F(LayoutTest, ColumnsNeverRunTogether) {
  // Fields that come from the service or the daemon, as long as they get.
  api::Tunnel t = tunnel("6fc2dc65aa", "a-very-long-tunnel-name-from-the-service");
  t.Protocol = "tcp+udp";
  t.LocalPort = 65535;
  t.RemotePort = 65535;
  t.NodeName = "frankfurt-am-main-1";
  t.Status = "maintenance-window";
  ipc::SessionInfo s;
  s.id = "6fc2dc65";
  s.label = "a-very-long-label";
  s.localPort = 8080;
  s.remotePort = 28080;
  s.state = "waiting-for-the-relay";
  s.health = "down";
  s.startedAt = 0;

  struct Case {
    std::string host;
    std::int64_t in, out;
    std::string row;  // exact, colours off
  };
  const std::vector<Case> cases{
      {"192.168.77.5", 1, 2,
       "  6fc2dc65 a-very-lon… 192.168.77.5:8080 → 28080 waiting-for-t… ● down  ↓1B ↑2B     —"},
      {"minecraft-server.compose.internal", 102760448, 102760448,
       "  6fc2dc65 a-very-lon… minecraft-serve…:8080 → 28080 waiting-for-t… ● down  ↓98.0M ↑98.0M —"},
      {"", 5 * 1073741824LL, 1023, "  6fc2dc65 a-very-lon… 8080 → 28080          waiting-for-t… ● down  ↓5.0G ↑1023B —"},
  };
  for (int width : {80, 60}) {
    setTermWidthOverride(width);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host + " at " + std::to_string(width));
      s.localHost = c.host;
      s.bytesIn = c.in;
      s.bytesOut = c.out;
      std::string row = formatSessionRow(s);
      EXPECT_EQ(row, c.row);
      // ID, NAME and PORTS start where the header says; every later field after a gap.
      expectGapsBefore(row, {11, 23});
      EXPECT_NE(row.find(" ↓"), std::string::npos) << row;
      EXPECT_TRUE(row.ends_with(" —")) << row;
      // The same rows inside the rendered view, whatever the terminal's width.
      out_.str("");
      renderSessions({s});
      EXPECT_NE(out_.str().find(c.row), std::string::npos) << out_.str();
    }
    std::string row = formatTunnelRow(0, {}, "", t);
    EXPECT_EQ(row, "  1   a-very-long…  TCP+… 65535 → 65535   frankfurt…  maintena… idle");
    expectGapsBefore(row, {6, 20, 26, 42, 54, 64});
  }
}

TEST_F(LayoutTest, JsonDocumentsCarryTheWordsBehindTheLabels) {
  // The daemon's version against this CLI's, as scripts see it.
  ipc::StatusInfo st;
  st.pid = 7;
  st.startedAt = 1000;
  st.sessions = 2;
  struct Case {
    std::string daemon, cli, versions;
  };
  for (const Case& c : std::vector<Case>{{"0.3.9", "0.3.9", "same"}, {"0.3.9", "0.3.10", "cli_newer"},
                                         {"0.4.0", "0.3.10", "daemon_newer"}, {"dev", "0.3.10", "unknown"},
                                         {"dev", "dev", "same"}}) {
    st.version = c.daemon;
    auto j = daemonStatusDocument(st, c.cli, 1090);
    EXPECT_EQ(j["versions"], c.versions) << c.daemon << " " << c.cli;
    EXPECT_EQ(j["uptime_seconds"], 90);
  }
  EXPECT_EQ(jsonCompact(daemonStatusDocument(std::nullopt, "1.0.0", 0)), R"({"running":false,"cli_version":"1.0.0"})");

  // "live" is the session's state here, "remote" on another device, else "idle".
  api::Tunnel here = tunnel("6fc2dc65aaaa", "a"), there = tunnel("7777777711", "b"), idle = tunnel("88888888", "c");
  there.IsLive = true;
  there.Last = api::LastDevice{"1", "other", "", "", ""};
  SessionMap sessions;
  sessions["6fc2dc65"].state = "reconnecting";
  auto doc = tunnelsDocument({here, there, idle}, sessions, "me");
  ASSERT_EQ(doc["tunnels"].size(), 3u);
  EXPECT_EQ(doc["tunnels"][0]["live"], "reconnecting");
  EXPECT_EQ(doc["tunnels"][1]["live"], "remote");
  EXPECT_EQ(doc["tunnels"][2]["live"], "idle");
  EXPECT_EQ(doc["tunnels"][2]["index"], 3);

  // Never a token in the status document.
  config::Credentials c;
  c.Token = "secret-token";
  c.RefreshToken = "secret-refresh";
  c.Username = "ada";
  EXPECT_EQ(jsonCompact(statusDocument(c, "dev")).find("secret"), std::string::npos);
}

// A workspace member names a tunnel to retitle and wipe everyone's terminal; the service
// and the daemon pass the same kind of text in other fields. Views show it as text, in its
// column, and the rows around it stay as they are; JSON keeps it exactly.
TEST_F(LayoutTest, OutsideTextIsShownAsTextAndKeptExactInJson) {
  const std::string evil = "Evil\x1b]0;PWNED\x07\x1b[2J";
  const std::string R = "\xEF\xBF\xBD";
  api::Tunnel bad = tunnel("6fc2dc65aa", evil, "\x1b]0;x\x07");
  bad.NodeName = "\x1b[2Jnode";
  api::Tunnel good = tunnel("7fc2dc65aa", "Minecraft");
  good.NodeName = "eu-1";

  // The tunnel table.
  std::vector<std::string> rows{tunnelTableHeader(), formatTunnelRow(0, {}, "", bad), formatTunnelRow(1, {}, "", good)};
  printCentered(renderBox("Your Tunnels", join(rows, "\n"), kContentWidth));
  std::string shown = out_.str();
  EXPECT_TRUE(test::inertOnTerminal(shown));
  EXPECT_EQ(rows[1], "  1   Evil" + R + "]0;P…    TCP   25565 → 31000   " + R + "[2Jnode    " + R + "]0;x" + R + "    idle");
  EXPECT_EQ(rows[2], "  2   Minecraft     TCP   25565 → 31000   eu-1        enabled   idle");
  EXPECT_NE(shown.find(rows[1]), std::string::npos);
  EXPECT_NE(shown.find(rows[2]), std::string::npos);

  // The running sessions, with the label, ID, host and state as the daemon reports them.
  ipc::SessionInfo s;
  s.id = "ab\x1b[2Jcd";
  s.label = evil;
  s.localPort = 25565;
  s.remotePort = 31000;
  s.state = "\x1b[5mlive";
  s.health = "ok";
  ipc::SessionInfo host = s;
  host.id = "6fc2dc65";
  host.label = "Web";
  host.state = "live";
  host.localHost = "10.0.0.5\x1b]0;t\x07";
  out_.str("");
  renderSessions({s, host});
  shown = out_.str();
  EXPECT_TRUE(test::inertOnTerminal(shown));
  EXPECT_NE(shown.find("  ab" + R + "[2Jcd Evil" + R + "]0;…   25565 → 31000         " + R +
                       "[5mlive       ● ok    ↓0B ↑0B     —"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  6fc2dc65 Web         10.0.0.5" + R + "]0;t" + R + ":25565 → 31000 ● live         ● ok"),
            std::string::npos)
      << shown;

  // Usage figures and the account bar carry the service's names too.
  api::Stats st;
  st.Node.Name = "node\x1b[2J";
  st.Node.Status = "\x1b]0;up\x07";
  st.Plan.Name = "\xC2\x9B" "2JPro";
  config::Credentials c;
  c.Username = "ann\x1b[8m";
  c.Email = "ann@example.com";
  c.PlanName = "\x1b[2J";
  const std::string account = accountBarLine(c, "");
  EXPECT_TRUE(test::inertOnTerminal(join(statsLines(st), "\n")));
  EXPECT_NE(join(statsLines(st), "\n").find("node" + R + "[2J"), std::string::npos);
  EXPECT_NE(join(statsLines(st), "\n").find(R + "2JPro"), std::string::npos);
  EXPECT_TRUE(test::inertOnTerminal(account));
  EXPECT_EQ(account.substr(0, std::string("ann" + R + "[8m <ann@example.com>").size()), "ann" + R + "[8m <ann@example.com>");

  // Scripts get the exact text, escaped as JSON escapes it.
  SessionMap none;
  const std::string tunnels = jsonCompact(tunnelsDocument({bad}, none, ""));
  const std::string sessions = jsonCompact(sessionsDocument(true, {s}));
  EXPECT_NE(tunnels.find(R"("name":"Evil\u001b]0;PWNED\u0007\u001b[2J")"), std::string::npos) << tunnels;
  EXPECT_NE(sessions.find(R"("name":"Evil\u001b]0;PWNED\u0007\u001b[2J")"), std::string::npos) << sessions;
  EXPECT_EQ(nlohmann::json::parse(tunnels)["tunnels"][0]["node"], bad.NodeName);
  EXPECT_EQ(nlohmann::json::parse(sessions)["sessions"][0]["state"], s.state);

  // What --json prints often lands on a terminal: DEL and C1, which JSON may carry raw, are
  // escaped there too, and the document still decodes to the exact text.
  api::Tunnel c1 = tunnel("8fc2dc65aa", "C1\xC2\x9B" "2J\x7f\xC2\x80", "\xC2\x9D" "0;t\xC2\x9C");
  out_.str("");
  printJson(tunnelsDocument({c1, bad}, none, ""));
  const std::string printed = out_.str();
  EXPECT_TRUE(test::inertOnTerminal(printed)) << printed;
  const auto doc = nlohmann::json::parse(printed);
  EXPECT_EQ(doc["tunnels"][0]["name"], c1.Name);
  EXPECT_EQ(doc["tunnels"][0]["status"], c1.Status);
  EXPECT_EQ(doc["tunnels"][1]["name"], evil);
  EXPECT_NE(printed.find(R"("name": "C1\u009b2J\u007f\u0080")"), std::string::npos) << printed;
}

TEST_F(LayoutTest, LiveLabelFollowsSessionsAndOtherDevices) {
  api::Tunnel t = tunnel("6fc2dc65aaaa", "x");
  SessionMap sessions;
  EXPECT_EQ(tunnelLiveLabel(sessions, "me", t), "idle");
  t.IsLive = true;
  t.Last = api::LastDevice{"1", "other", "", "", ""};
  EXPECT_EQ(tunnelLiveLabel(sessions, "me", t), "● remote");
  EXPECT_EQ(tunnelLiveLabel(sessions, "other", t), "idle");  // it is this device
  EXPECT_EQ(tunnelLiveLabel(sessions, "", t), "idle");       // this device unknown
  t.Last->DeviceID = "";
  EXPECT_EQ(tunnelLiveLabel(sessions, "me", t), "idle");
  for (auto [state, want] : std::vector<std::pair<std::string, std::string>>{
           {"live", "● live"}, {"lost", "● lost"}, {"connecting", "● conn"}, {"reconnecting", "● retry"}, {"odd", "odd"}}) {
    sessions["6fc2dc65"].state = state;
    EXPECT_EQ(tunnelLiveLabel(sessions, "me", t), want) << state;
  }
  api::Tunnel shortId = tunnel("abc", "x");
  sessions["abc"].state = "live";
  EXPECT_EQ(tunnelLiveLabel(sessions, "me", shortId), "● live");

  // The key is the ID's first 8 bytes, even inside a character: a session of the tunnel
  // "abcdef" is not one of a tunnel whose ID goes on with a multi-byte character, in the
  // table and in its JSON alike.
  api::Tunnel six = tunnel("abcdef", "six");
  api::Tunnel wide = tunnel("abcdef\xE2\x82\xAC-1", "wide");
  SessionMap running;
  running["abcdef"].state = "live";
  EXPECT_EQ(tunnelLiveLabel(running, "me", six), "● live");
  EXPECT_EQ(tunnelLiveLabel(running, "me", wide), "idle");
  auto doc = tunnelsDocument({six, wide}, running, "me");
  EXPECT_EQ(doc["tunnels"][0]["live"], "live");
  EXPECT_EQ(doc["tunnels"][1]["live"], "idle");
  running["abcdef\xE2\x82"].state = "connecting";
  EXPECT_EQ(tunnelLiveLabel(running, "me", wide), "● conn");
  EXPECT_EQ(tunnelsDocument({wide}, running, "me")["tunnels"][0]["live"], "connecting");
}

TEST_F(LayoutTest, AccountBarIdentityAndBadge) {
  setColorEnabled(true);
  const std::string badge = badgeStyle.Render("X").substr(0, 10);
  config::Credentials c;
  c.Username = "ann";
  c.Email = "ann@example.com";
  auto bar = [&](std::string_view plan) { return accountBarLine(c, plan); };
  EXPECT_NE(bar("Pro Monthly").find(badgeStyle.Render("PRO MONTHLY")), std::string::npos);
  EXPECT_NE(bar("Starter").find(freeBadgeStyle.Render("STARTER")), std::string::npos);
  EXPECT_NE(bar("").find(freeBadgeStyle.Render("FREE")), std::string::npos);
  c.PlanName = "team";
  EXPECT_NE(bar("").find(badgeStyle.Render("TEAM")), std::string::npos);  // stored plan when the listing has none
  setColorEnabled(false);
  EXPECT_EQ(bar("x").substr(0, std::string("ann <ann@example.com>").size()), "ann <ann@example.com>");
  c.Username = "a-very-long-user-name";
  EXPECT_EQ(bar("x").substr(0, std::string("a-very-long-user-name <ann@…").size()), "a-very-long-user-name <ann@…");
  c.Username.clear();
  c.Email.clear();
  EXPECT_EQ(bar("x").substr(0, 7), "Unknown");
  EXPECT_EQ(accountBarLine(std::nullopt, ""), "● Not logged in  —  type login to sign in");
}

TEST_F(LayoutTest, WidthDetection) {
  setTermWidthOverride(0);
  {
    test::ScopedEnv cols("COLUMNS", "50");  // below 60: ignored
    // The test's stdout/stderr may be a console; only check the fallback when neither is.
    if (!::isatty(1) && !::isatty(2)) {
      EXPECT_EQ(getTermWidth(), 100);
    }
  }
  {
    test::ScopedEnv cols("COLUMNS", "132");
    if (!::isatty(1) && !::isatty(2)) {
      EXPECT_EQ(getTermWidth(), 132);
    }
  }
  EXPECT_EQ(getWidthFromModeCon(), 0);
  EXPECT_EQ(widthFromModeConOutput("Status for device CON:\n----\n    Lines:          9001\n    Columns:        120\n"), 120);
  EXPECT_EQ(widthFromModeConOutput("Lines: 300\nColumns: 39\n"), 0);
  EXPECT_EQ(widthFromModeConOutput("Columns: 120\n"), 0);
}

TEST_F(LayoutTest, CentringAndBoxes) {
  setTermWidthOverride(20);
  printCentered("ab\nabcdef");
  EXPECT_EQ(out_.str(), "       ab\n       abcdef\n");
  EXPECT_EQ(contentMargin(), "");
  setTermWidthOverride(100);
  EXPECT_EQ(contentMargin(), std::string(8, ' '));
  out_.str("");
  printCentered("界界");  // wide characters count two: (100 - 4) / 2
  EXPECT_EQ(out_.str(), std::string(48, ' ') + "界界\n");
  EXPECT_EQ(styledPad("\x1b[1mab\x1b[0m", 4), "\x1b[1mab\x1b[0m  ");

  std::string box = renderBox("Title", "row", 14);
  EXPECT_EQ(box,
            "╭──────────╮\n"
            "│   Title  │\n"
            "│ row      │\n"
            "╰──────────╯");
  // A line wider than the inside widens the box instead of being cut.
  EXPECT_EQ(split(renderBox("", "0123456789", 10), "\n")[1], "│ 0123456789 │");
  std::vector<std::string> lines = split(renderBox("", "x", 84), "\n");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(displayWidth(l), 82u) << l;
  EXPECT_EQ(split(renderBox("", "x", 5), "\n")[0], "╭──────╮");  // below 10: inside of 6
}

TEST_F(LayoutTest, LogoFitsAndTaglineCentres) {
  std::vector<std::string> rows = split(renderLogo(), "\n");
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) EXPECT_LE(displayWidth(r), 81u);
  EXPECT_LE(logoWidth(), 81);
  std::string tag = logoTagline();
  EXPECT_EQ(tag.size() - trim(tag).size(), static_cast<std::size_t>((logoWidth() - 36) / 2));
  EXPECT_EQ(trim(tag), "Expose local servers to the internet");
  test::ScopedEnv noColor("NO_COLOR", "1");
  setColorEnabled(true);
  EXPECT_EQ(renderLogo().find('\x1b'), std::string::npos);
  EXPECT_EQ(primary("v"), "v");
}

TEST_F(LayoutTest, IntervalsAndLiveMode) {
  using std::chrono::seconds;
  struct Case {
    Args args;
    int want;  // seconds; 0: refused as out of range
  };
  for (const auto& c : std::vector<Case>{{{"-w", "10"}, 10},
                                         {{"10"}, 10},
                                         {{"--watch", "10"}, 10},
                                         {{"+10"}, 10},
                                         {{"-w", "x"}, 2},
                                         {{"-w", "1e3"}, 2},
                                         {{"0"}, 2},
                                         {{"--once", "7"}, 7},
                                         {{"-w", "-3"}, 2},
                                         {{"-w", "-99999999999999999999"}, 2},
                                         {{"86400"}, 86400},
                                         {{}, 2},
                                         // Beyond a day, and beyond what the clock's arithmetic holds.
                                         {{"86401"}, 0},
                                         {{"10000000000"}, 0},
                                         {{"-w", "99999999999"}, 0},
                                         {{"--watch", "+10000000000"}, 0},
                                         {{"--once", "99999999999999999999999"}, 0},
                                         {{"5", "-w", "10000000000"}, 0}}) {
    SCOPED_TRACE(join(c.args, " "));
    auto got = resolveInterval(c.args, seconds(2), "ps");
    if (c.want == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "refresh interval " + c.args.back() +
                                           " is out of range (1 to 86400 seconds); usage: vdft ps [<secs>] "
                                           "[--watch|-w <secs>] [--once|-1|--no-watch]");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->count(), c.want);
    }
  }
  // The usage names the command that was typed.
  auto stats = resolveInterval({"86401"}, seconds(5), "stats");
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().message(), "refresh interval 86401 is out of range (1 to 86400 seconds); usage: vdft stats "
                                     "[<secs>] [--watch|-w <secs>] [--once|-1|--no-watch]");
  for (const char* flag : {"--once", "-1", "--no-watch"}) EXPECT_FALSE(liveEnabled({"x", flag}));
  EXPECT_EQ(liveEnabled({}), isStdoutTTY());
}

TEST_F(LayoutTest, WatchLoopRestoresScreenOnEveryWayOut) {
  Signal stop;
  int frames = 0;
  Status st = watchLoop(std::chrono::milliseconds(1), [&]() -> Status {
    if (++frames == 3) stop.fire();
    return {};
  }, WatchHooks{&stop});
  ASSERT_TRUE(st);
  EXPECT_EQ(frames, 3);
  std::string o = out_.str();
  EXPECT_EQ(o.rfind("\x1b[?1049h\x1b[?25l", 0), 0u);
  EXPECT_TRUE(endsWith(o, "\x1b[?25h\x1b[?1049l"));
  EXPECT_NE(o.find("↻ live · every 1ms · Ctrl+C to exit"), std::string::npos);

  out_.str("");
  Signal never;
  st = watchLoop(std::chrono::seconds(2), [] { return Status(fail("boom")); }, WatchHooks{&never});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_TRUE(endsWith(out_.str(), "\x1b[?25h\x1b[?1049l"));
}

}  // namespace
}  // namespace vdft::cli
