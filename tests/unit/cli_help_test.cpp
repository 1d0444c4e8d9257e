#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.hpp"
#include "cli/style.hpp"

namespace vdft::cli {
namespace {

// Runs the real command table with output captured, colours off and a counting update hook.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerCommands();
    // Copied after registration, so TearDown can bring back the full table even when a test has
    // cleared it.
    saved_ = commands();
    SetVersion("1.2.3");
    setOutput(&out_);
    setColorEnabled(false);
    // The hook points into this fixture and is therefore cleared again in TearDown.
    setUpdateCheckHook([this] { ++hookCalls_; });
  }
  void TearDown() override {
    commands() = saved_;
    setOutput(nullptr);
    setUpdateCheckHook(nullptr);
    SetVersion("dev");
  }

  // Output and error text of one command line.
  std::pair<std::string, std::string> run(const Args& args) {
    // Emptied first, so the result covers this command line alone. An empty second string means
    // success; an error comes back through the status and is not looked for in the output.
    out_.str("");
    Status st = Execute(args);
    return {out_.str(), st ? std::string() : st.error().message()};
  }

  std::ostringstream out_;
  int hookCalls_ = 0;
  std::vector<Command> saved_;
};

// The raw string opens with a newline, which matches the blank line printed first. The longest
// label has 25 characters and two spaces follow it, so each summary begins 27 characters after the
// start of its label; "attach" gets 21 spaces.
constexpr const char* kUsage = R"(
Veldrift CLI v1.2.3

Usage:
  vdft                         Open the dashboard
  vdft <command> [arguments]   Run a command
  vdft help <command>          Show detailed command help
  vdft <command> --help        Same detailed help

Commands:
  attach                     Attach to a running tunnel and stream its live logs
  completion                 Output a shell completion script
  config (cfg)               View and change vdft preferences
  connect (run, start)       Connect tunnels and start forwarding traffic
  daemon                     Manage the background daemon that keeps tunnels running
  dashboard (ui, home, cli)  Open the Veldrift CLI dashboard
  doctor                     Diagnose common problems without changing configuration
  help (-h, --help)          List commands or explain one command in detail
  login                      Authenticate with your Veldrift account
  logout                     Stop running tunnels, remove saved credentials, and log out
  logs                       Show logs for a running tunnel
  notify                     Manage and test event notifications
  private (network)          Connect this device to a Private Network.
  ps (sessions, running)     List tunnels currently running in the background
  remote                     Manage local consent for remote tunnel control
  restart                    Restart running tunnels (stop then reconnect)
  service                    Start the vdft daemon automatically on boot/login
  stats (usage)              Show account usage: bandwidth, node, and plan
  status (whoami)            Show current authentication status
  stop                       Stop running tunnels
  target                     Manage persistent local destinations for tunnels
  tunnels (ls, list)         List configured tunnels, protocols, ports, nodes, and status
  update                     Download, verify, and install the latest vdft release
  version (-v, --version)    Show the installed vdft version
  workspace                  List or select the personal or Teams workspace used by this CLI

Run vdft help <command> for usage, flags, examples, and aliases.
)";

// One text serves the different ways of asking for this help: the heading shows the command's name
// even when an alias such as run was typed.
constexpr const char* kConnectHelp = R"(
vdft connect
Aliases: run, start

Connect tunnels and start forwarding traffic

Tunnels run in the background daemon, so they keep running after this command
returns. While attached, press Ctrl+C or type 'd' to detach; type 'stop' to stop
the attached tunnels.

Usage:
  vdft connect                 Choose tunnels interactively
  vdft connect --all           Connect every enabled tunnel
  vdft connect <id> <name>     Connect tunnels by ID prefix, name or # from 'vdft tunnels'
  vdft connect <id> -d         Connect and return without attaching

Flags:
  --all, -a                Connect every enabled tunnel
  --detach, -d             Start in the background and return
  --save, -s               Reconnect this selection when the daemon starts
  --local-host <host>      Forward to this hostname or private IP

Examples:
  vdft connect 6fc2dc65
  vdft connect "Minecraft Server" "Web API"
  vdft connect 6fc2dc65 --local-host 192.168.100.11

)";

// version and help are not entries of the command table, so their help texts get their own cases
// below.
constexpr const char* kVersionHelp = R"(
vdft version
Aliases: -v, --version

Show the installed vdft version.

Usage:
  vdft version

)";

constexpr const char* kHelpHelp = R"(
vdft help
Aliases: -h, --help

List every command or show detailed help for one command.

Usage:
  vdft help
  vdft help <command>
  vdft <command> --help

)";

TEST_F(CliTest, GeneralHelp) {
  for (const Args& args : {Args{"help"}, Args{"--help"}, Args{"-h"}}) {
    auto [out, err] = run(args);
    EXPECT_EQ(out, kUsage) << args[0];
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(CliTest, CommandHelpByAllRoutes) {
  // The cases cover a help flag after another argument, an alias, an upper-case alias, and a name
  // with blanks and capitals followed by a surplus word, which is ignored.
  for (const Args& args : {Args{"help", "connect"}, Args{"connect", "--help"}, Args{"connect", "foo", "-h"},
                           Args{"help", "run"}, Args{"help", " Connect ", "extra"}, Args{"START", "--help"}}) {
    auto [out, err] = run(args);
    EXPECT_EQ(out, kConnectHelp) << args[0] << " " << args[1];
    EXPECT_EQ(err, "");
  }
  // Help never runs the command, so there is nothing to notify after.
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(CliTest, HelpWithoutAliasesAndShortTextAsStored) {
  auto [out, err] = run({"help", "update"});
  EXPECT_EQ(out, "\nvdft update\n\nDownload, verify, and install the latest vdft release\n\nUsage:\n  vdft update\n\n");
  std::tie(out, err) = run({"help", "ps"});
  EXPECT_EQ(out,
            "\nvdft ps\nAliases: sessions, running\n\n"
            "List tunnels currently running in the background\n\n"
            "On a terminal this is a live view that auto-refreshes until you press Ctrl+C.\n"
            "Piped output (or --once) prints a single snapshot instead.\n\n"
            "Usage:\n"
            "  vdft ps              Live, auto-refreshing view (Ctrl+C to exit)\n"
            "  vdft ps 5            Live view refreshing every 5 seconds\n"
            "  vdft ps --once       Print a single snapshot and exit\n\n"
            "Flags:\n"
            "  --watch, -w [secs]   Set refresh interval (default 2s)\n"
            "  --once, -1           Render once and exit (default when piped)\n"
            "  --no-watch           Alias for --once\n\n"
            "Scripts:\n"
            "  vdft ps --json       The sessions as one JSON document (no colour, no live view)\n\n"
            "JSON members: daemon_running, sessions[] with id, name, protocol, local_host,\n"
            "local_port, remote_port, address, state, health, bytes_in, bytes_out,\n"
            "reconnects, started_at (Unix seconds), mode, experimental.\n\n");
}

TEST_F(CliTest, BuiltinHelp) {
  struct Case {
    Args args;
    const char* want;
  };
  // After "help" the word is matched without regard to case, so "--VERSION" works there, although
  // "HELP" or "Version" as the command itself is refused. In "-v x -h" the help flag wins over
  // printing the version.
  for (const Case& c : std::vector<Case>{{{"help", "version"}, kVersionHelp},
                                         {{"help", "-v"}, kVersionHelp},
                                         {{"help", "--VERSION"}, kVersionHelp},
                                         {{"version", "--help"}, kVersionHelp},
                                         {{"-v", "x", "-h"}, kVersionHelp},
                                         {{"help", "--help"}, kHelpHelp},
                                         {{"help", "help"}, kHelpHelp},
                                         {{"-h", "-h"}, kHelpHelp}}) {
    auto [out, err] = run(c.args);
    EXPECT_EQ(out, c.want) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(CliTest, VersionPrintsOneLineThenChecksForUpdates) {
  for (const char* word : {"version", "--version", "-v"}) {
    // The three words share one fixture, so the count starts again for each and the expected 1 is
    // per command line.
    hookCalls_ = 0;
    auto [out, err] = run({word, "ignored"});
    EXPECT_EQ(out, "vdft v1.2.3\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(hookCalls_, 1) << word;
  }
}

TEST_F(CliTest, UnknownCommands) {
  struct Case {
    Args args;
    std::string wantErr;
  };
  // The two routes quote the word differently. As a command it appears as typed, so " nope " keeps
  // its blanks, and --help does not rescue it. After "help" it appears trimmed and in lower case,
  // so " BoGus " becomes "bogus", with a different closing hint.
  for (const Case& c : std::vector<Case>{
           {{"bogus"}, "unknown command: bogus\nRun 'vdft help' for usage."},
           // The built-in words are case-sensitive; the error quotes the word as typed.
           {{"HELP"}, "unknown command: HELP\nRun 'vdft help' for usage."},
           {{"Version"}, "unknown command: Version\nRun 'vdft help' for usage."},
           {{" nope ", "--help"}, "unknown command:  nope \nRun 'vdft help' for usage."},
           {{"con"}, "unknown command: con\nRun 'vdft help' for usage."},  // no prefix matching
           {{"help", " BoGus "}, "unknown command: bogus\nRun 'vdft help' to list every command."},
       }) {
    auto [out, err] = run(c.args);
    EXPECT_EQ(err, c.wantErr);
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(CliTest, LookupByNameAndAlias) {
  struct Case {
    const char* word;
    const char* want;  // nullptr: no match
  };
  // Lookup ignores case and surrounding blanks and tabs but needs the whole word, so "connects"
  // finds nothing. help and version give null because they are handled outside the table.
  for (const Case& c : std::vector<Case>{{"connect", "connect"}, {"CONNECT", "connect"}, {"  connect\t", "connect"},
                                         {"run", "connect"}, {"start", "connect"}, {"whoami", "status"},
                                         {"cfg", "config"}, {"network", "private"}, {"sessions", "ps"},
                                         {"running", "ps"}, {"usage", "stats"}, {"ls", "tunnels"},
                                         {"list", "tunnels"}, {"ui", "dashboard"}, {"home", "dashboard"},
                                         {"cli", "dashboard"}, {"help", nullptr}, {"version", nullptr},
                                         {"", nullptr}, {"connects", nullptr}}) {
    const Command* cmd = lookupCommand(c.word);
    if (c.want == nullptr) {
      EXPECT_EQ(cmd, nullptr) << c.word;
    } else {
      ASSERT_NE(cmd, nullptr) << c.word;
      EXPECT_EQ(cmd->Name, c.want) << c.word;
    }
  }
}

TEST_F(CliTest, TableOrderNamesAndLabels) {
  std::vector<std::string> order;
  for (const Command& c : commands()) order.push_back(c.Name);
  // The table keeps the order of registration; the general help sorts its own list.
  EXPECT_EQ(order, (std::vector<std::string>{"login", "logout", "status", "completion", "config", "connect",
                                             "daemon", "doctor", "notify", "private", "remote", "restart",
                                             "service", "ps", "stop", "logs", "attach", "stats", "target",
                                             "tunnels", "dashboard", "update", "workspace"}));
  // The name list is sorted and adds help and version to the 23 table entries, making 25.
  EXPECT_EQ(commandNames(),
            (std::vector<std::string>{"attach", "completion", "config", "connect", "daemon", "dashboard", "doctor",
                                      "help", "login", "logout", "logs", "notify", "private", "ps", "remote",
                                      "restart", "service", "stats", "status", "stop", "target", "tunnels",
                                      "update", "version", "workspace"}));

  auto entries = commandHelpEntries();
  std::size_t widest = 0;
  std::string widestLabel;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].label.size() > widest) {
      widest = entries[i].label.size();
      widestLabel = entries[i].label;
    }
    if (entries[i].label == "help (-h, --help)") {
      EXPECT_EQ(entries[i - 1].label, "doctor");
      EXPECT_EQ(entries[i + 1].label, "login");
    }
  }
  EXPECT_EQ(widestLabel, "dashboard (ui, home, cli)");
  // "dashboard" is 9 characters, the space 1 and "(ui, home, cli)" 15, together 25. The summary
  // column in kUsage rests on this width.
  EXPECT_EQ(widest, 25u);
}

TEST_F(CliTest, SummaryIsFirstTrimmedLine) {
  // The blank first line is skipped and the blanks around the text are removed, so the summary is
  // the first line with content.
  Command c{"x", {}, "  \n  First line  \nsecond\n", nullptr};
  EXPECT_EQ(commandSummary(c), "First line");
  EXPECT_EQ(commandSummary(Command{"y", {}, "only", nullptr}), "only");
}

TEST_F(CliTest, UpdateHookAfterEveryCommandButUpdate) {
  std::vector<std::string> ran;
  // The handlers below refer to locals of this test, so no command may run between the end of this
  // body and TearDown, which restores the table.
  commands().clear();
  Register({"fails", {"f"}, "Fails\n", [&](const Args& a) -> Status {
              ran.push_back("fails:" + std::to_string(a.size()));
              EXPECT_EQ(hookCalls_, 0);  // the hook runs after the command, not before
              return fail(Error("boom"));
            }});
  Register({"works", {}, "Works", [&](const Args&) -> Status {
              ran.push_back("works");
              return {};
            }});
  Register({"update", {}, "Update", [&](const Args&) -> Status {
              ran.push_back("update");
              return fail(Error("update failed"));
            }});
  // Two entries now share a name. Lookup takes the one registered first, so this handler must not
  // run.
  Register({"works", {}, "Shadowed duplicate", [&](const Args&) -> Status {
              ran.push_back("duplicate");
              return {};
            }});

  // "F" reaches "fails" through its alias, and the command word is cut off before the handler,
  // which sees 2 arguments. The hook runs although the command failed.
  auto [out, err] = run({"F", "a", "b"});
  EXPECT_EQ(err, "boom");
  EXPECT_EQ(hookCalls_, 1);

  std::tie(out, err) = run({"works"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(hookCalls_, 2);

  // The count stays at 2, because no update check follows the update command itself, whether or
  // not it succeeds.
  std::tie(out, err) = run({"update"});
  EXPECT_EQ(err, "update failed");
  EXPECT_EQ(hookCalls_, 2);

  EXPECT_EQ(ran, (std::vector<std::string>{"fails:2", "works", "update"}));
}

TEST_F(CliTest, NoUpdateNoticeAfterOutputMeantForPrograms) {
  struct Case {
    std::string name;
    Args rest;
    bool forPrograms;
  };
  const std::vector<Case> cases{
      {"completion", {"bash"}, true},      {"completion", {}, true},
      {"config", {"get", "notify"}, true}, {"ps", {"--json"}, true},
      {"tunnels", {"--json"}, true},       {"status", {"--json"}, true},
      {"daemon", {"status", "--json"}, true}, {"config", {"list"}, false},
      {"config", {"set", "notify", "get"}, false}, {"ps", {"--once"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.rest.empty() ? "" : " " + c.rest[0]));
    EXPECT_EQ(outputIsForPrograms(c.name, c.rest), c.forPrograms);
  }
  // Execute asks it: a completion script is never followed by the hook.
  auto [out, err] = run({"completion", "bash"});
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("complete -F _vdft vdft"), std::string::npos);
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(CliTest, NoArgumentsOpensDashboardWithoutUpdateNotice) {
  // Output here is not a terminal, so the dashboard prints the status view; an empty HOME
  // keeps it signed out and away from any service.
  char tmpl[] = "/tmp/vdft-cli-home-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and not a
  // pointer to a string literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", tmpl, 1);
  // HOME points at the empty directory just for this call and is put back before the results are
  // checked.
  auto [out, err] = run({});
  ::setenv("HOME", oldHome.c_str(), 1);
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("Not logged in"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);  // never the dashboard's clear screen
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(CliTest, ColoursFollowThePalette) {
  setColorEnabled(true);
  // In these sequences 38;2 sets a foreground from red, green and blue, 48;2 a background, 1 means
  // bold and 0 resets.
  EXPECT_EQ(accentStyle.Render("ls"), "\x1b[38;2;6;182;212mls\x1b[0m");
  EXPECT_EQ(titleStyle.Render("T"), "\x1b[1m\x1b[38;2;224;224;224mT\x1b[0m");
  EXPECT_EQ(badgeStyle.Render("PRO"), "\x1b[1m\x1b[38;2;26;26;46m\x1b[48;2;243;95;46m PRO \x1b[0m");
  auto [out, err] = run({"help"});
  // Padding is measured on the visible label: "attach" has 6 characters and gets 21 blanks, the
  // same as without colours. Counting the escape codes would pull the summaries out of line.
  EXPECT_NE(out.find("  \x1b[38;2;6;182;212mattach\x1b[0m                     \x1b[38;2;107;114;128mAttach"),
            std::string::npos)
      << out;
  setColorEnabled(false);
  EXPECT_EQ(accentStyle.Render("ls"), "ls");
  // The blanks around the text belong to the badge and not to its colours, so they remain when
  // colours are off.
  EXPECT_EQ(freeBadgeStyle.Render("FREE"), " FREE ");
}

}  // namespace
}  // namespace vdft::cli
