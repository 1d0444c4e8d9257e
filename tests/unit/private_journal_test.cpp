#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "private/journal.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {

struct Call {
  std::string program;
  std::vector<std::string> args;
  std::string input;
};

// Records every executor call; the failure text per undo program decides the outcome.
struct RecordingExecutor {
  std::vector<Call> calls;
  std::map<std::string, std::string> failures;  // first undo argument -> error text
  Executor fn() {
    return [this](const std::string& p, const std::vector<std::string>& a, const std::string& in) -> Status {
      calls.push_back({p, a, in});
      if (!a.empty()) {
        if (auto it = failures.find(a[0]); it != failures.end()) return fail(it->second);
      }
      return {};
    };
  }
};

Change undoable(const std::string& tag) {
  Change c;
  c.program = "ip";
  c.args = {"route", "add", tag};
  c.undoProgram = "ip";
  c.undoArgs = {tag, "del"};
  c.done = true;
  return c;
}

class PrivateJournal : public ::testing::Test {
 protected:
  std::string path(const std::string& n) const { return joinPath(dir.path(), n); }
  Journal journal(std::vector<Change> changes) { return Journal{path("network-a.json"), std::move(changes)}; }
  test::TempDir dir;
};

TEST_F(PrivateJournal, LoadSaveRoundTripAndMissingFile) {
  auto missing = LoadJournal(path("network-none.json"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->changes.empty());
  EXPECT_EQ(missing->path, path("network-none.json"));

  Change g = undoable("one");
  g.guardCidr = "10.0.0.0/8";
  g.serviceDns = true;
  g.input = "stdin text";
  Journal j = journal({g, undoable("two")});
  ASSERT_TRUE(save(j).has_value());
  std::string text = *readFile(j.path);
  EXPECT_NE(text.find("\"guard_cidr\": \"10.0.0.0/8\""), std::string::npos);
  EXPECT_EQ(text.find("\"path\""), std::string::npos) << "the path is not stored";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 0, true);
  auto back = LoadJournal(j.path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->changes, j.changes);
  // Members left out when empty stay out.
  EXPECT_EQ(journalText(journal({undoable("x")})).find("input"), std::string::npos);

  ASSERT_TRUE(writeFile(path("network-bad.json"), "{\"changes\": [", 0600).has_value());
  auto bad = LoadJournal(path("network-bad.json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().journal.path, path("network-bad.json"));
}

TEST_F(PrivateJournal, RevertUndoesLastFirstAndDeletesAnEmptyJournal) {
  Journal j = journal({undoable("first"), undoable("second"), undoable("third")});
  j.changes[1].done = false;  // undone regardless of done
  Change nothing;
  nothing.program = "ip";
  j.changes.insert(j.changes.begin() + 1, nothing);  // nothing to undo: dropped
  ASSERT_TRUE(save(j).has_value());
  RecordingExecutor ex;
  ASSERT_TRUE(revert(j, ex.fn(), false).has_value());
  ASSERT_EQ(ex.calls.size(), 3u);
  EXPECT_EQ(ex.calls[0].args[0], "third");
  EXPECT_EQ(ex.calls[1].args[0], "second");
  EXPECT_EQ(ex.calls[2].args[0], "first");
  EXPECT_EQ(ex.calls[0].input, "") << "undo runs without input";
  EXPECT_TRUE(j.changes.empty());
  EXPECT_FALSE(fileExists(j.path));
}

TEST_F(PrivateJournal, FailedUndoStaysAndFailuresAreJoinedLastFirst) {
  Journal j = journal({undoable("a"), undoable("b"), undoable("c"), undoable("d")});
  RecordingExecutor ex;
  ex.failures["a"] = "a failed";
  ex.failures["c"] = "c failed";
  ex.failures["b"] = "Remove-NetRoute : No matching MSFT_NetRoute objects found by CIM query";
  ex.failures["d"] = "HRESULT 0x80041002,CmdletizationQuery_NotFound,Remove-NetIPAddress";
  auto s = revert(j, ex.fn(), false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "c failed\na failed");
  ASSERT_EQ(j.changes.size(), 2u);
  EXPECT_EQ(j.changes[0].undoArgs[0], "a");
  EXPECT_EQ(j.changes[1].undoArgs[0], "c");
  auto saved = LoadJournal(j.path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->changes, j.changes);
}

TEST_F(PrivateJournal, GuardsStayOnlyWhenKeptAndDone) {
  Change guard = undoable("guard");
  guard.guardCidr = "100.64.0.0/10";
  Change pendingGuard = undoable("pending");
  pendingGuard.guardCidr = "100.64.0.0/10";
  pendingGuard.done = false;
  Journal j = journal({guard, pendingGuard, undoable("plain")});
  RecordingExecutor ex;
  ASSERT_TRUE(revert(j, ex.fn(), true).has_value());
  ASSERT_EQ(ex.calls.size(), 2u);
  EXPECT_EQ(ex.calls[0].args[0], "plain");
  EXPECT_EQ(ex.calls[1].args[0], "pending");
  ASSERT_EQ(j.changes.size(), 1u);
  EXPECT_EQ(j.changes[0], guard);
  EXPECT_TRUE(fileExists(j.path));

  RecordingExecutor ex2;
  ASSERT_TRUE(revert(j, ex2.fn(), false).has_value());
  ASSERT_EQ(ex2.calls.size(), 1u);
  EXPECT_FALSE(fileExists(j.path));
}

TEST_F(PrivateJournal, PowerShellUndoScriptExitsWithSuccess) {
  Change ps;
  ps.undoProgram = "PowerShell.EXE";
  ps.undoArgs = {"-NoProfile", "-command", "Remove-NetRoute x", "-Command", "other"};
  Change noScript;
  noScript.undoProgram = "powershell.exe";
  noScript.undoArgs = {"-NoProfile", "-Command"};
  Change other;
  other.undoProgram = "netsh";
  other.undoArgs = {"-Command", "x"};
  Journal j = journal({ps, noScript, other});
  RecordingExecutor ex;
  ASSERT_TRUE(revert(j, ex.fn(), false).has_value());
  ASSERT_EQ(ex.calls.size(), 3u);
  EXPECT_EQ(ex.calls[0].args, (std::vector<std::string>{"-Command", "x"}));
  EXPECT_EQ(ex.calls[1].args, (std::vector<std::string>{"-NoProfile", "-Command"}));
  EXPECT_EQ(ex.calls[2].args,
            (std::vector<std::string>{"-NoProfile", "-command", "Remove-NetRoute x; exit 0", "-Command", "other"}));
}

TEST(PrivateJournalRules, AlreadyRevertedTexts) {
  struct Case {
    const char* text;
    bool gone;
  };
  std::vector<Case> cases = {
      {"CmdletizationQuery_NotFound", true},
      {"REMOVE-NETROUTE: NO MATCHING MSFT_NETROUTE OBJECTS FOUND", true},
      {"no matching msft_netroute objects found", false},
      {"Remove-NetIPAddress : No matching MSFT_NetIPAddress objects found", true},
      {"Remove-NetRoute : No matching MSFT_NetIPAddress objects found", false},
      {"access denied", false},
  };
  for (auto& c : cases) EXPECT_EQ(alreadyReverted(Error(c.text)), c.gone) << c.text;
}

TEST(PrivateJournalRules, ExecuteToleratesDeletionOfSomethingGone) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    bool ok;
  };
  std::vector<Case> cases = {
      {{"route", "delete", "10.0.0.0/8"}, "RTNETLINK answers: not in table\n", true},
      {{"addr", "del", "10.0.0.1"}, "Cannot assign requested address", true},
      {{"link", "del", "tun0"}, "Cannot find device \"tun0\"", true},
      {{"route", "add", "10.0.0.0/8"}, "not in table", false},
      {{"route", "deleted"}, "not in table", false},
      {{"route", "delete"}, "permission denied", false},
  };
  for (auto& c : cases) {
    ToolRunner runner = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
      return ToolOutcome{c.output, Error("exit status 2")};
    };
    auto s = Execute("ip", c.args, "", runner);
    EXPECT_EQ(s.has_value(), c.ok) << c.args[1] << " " << c.output;
    if (!s) {
      EXPECT_EQ(s.error().message(), "ip: exit status 2: " + std::string(trim(c.output)));
    }
  }
}

TEST(PrivateJournalRules, ExecuteRunsRealToolsWithInput) {
  EXPECT_TRUE(Execute("sh", {"-c", "read x; test \"$x\" = hello"}, "hello\n").has_value());
  auto s = Execute("sh", {"-c", "echo '  out  '; echo err >&2; exit 3"}, "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "sh: exit status 3: out  \nerr");
  auto missing = Execute("vdft-no-such-tool-here", {}, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("vdft-no-such-tool-here: ", 0), 0u);
}

// Forwarding with a scripted PowerShell: interface reads answer from `settings`, every script is recorded.
struct FakePowerShell {
  std::map<std::string, std::string> settings;  // alias literal -> answer
  std::vector<std::string> scripts;
  ToolRunner fn() {
    return [this](const std::string& p, const std::vector<std::string>& a, const std::string&) {
      EXPECT_EQ(p, "powershell.exe");
      EXPECT_EQ(a.size(), 4u);
      std::string script = a.back();
      scripts.push_back(script);
      if (script.rfind("(Get-NetIPInterface", 0) == 0) {
        for (auto& [alias, value] : settings) {
          if (script.find("-InterfaceAlias " + alias + " ") != std::string::npos) return ToolOutcome{value + "\r\n", {}};
        }
        return ToolOutcome{"no such interface", Error("exit status 1")};
      }
      return ToolOutcome{"", {}};
    };
  }
};

std::string setScript(const std::string& literal, const std::string& target) {
  return "$ErrorActionPreference='Stop'; Get-NetIPInterface -InterfaceAlias " + literal +
         " -AddressFamily IPv4 -ErrorAction SilentlyContinue | Set-NetIPInterface -Forwarding " + target;
}
std::string readScript(const std::string& literal) {
  return "(Get-NetIPInterface -InterfaceAlias " + literal +
         " -AddressFamily IPv4 -ErrorAction Stop | Select-Object -First 1).Forwarding.ToString()";
}

const std::string kOwnerA = "11111111-2222-3333-4444-555555555555";
const std::string kOwnerB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

TEST(PrivateForwarding, TwoOwnersShareALanInterface) {
  test::TempDir dir;
  FakePowerShell ps;
  ps.settings = {{"'Wi''Fi'", "Disabled"}, {"'vdft-a'", "Disabled"}, {"'vdft-b'", "Enabled"}};
  auto runner = ps.fn();
  ASSERT_TRUE(forwarding({"acquire", dir.path(), kOwnerA, "vdft-a", R"({"lan":["Wi'Fi"],"prefixes":["10.0.0.0/8"]})"},
                         runner)
                  .has_value());
  EXPECT_EQ(ps.scripts, (std::vector<std::string>{readScript("'Wi''Fi'"), readScript("'vdft-a'"),
                                                  setScript("'Wi''Fi'", "Enabled"), setScript("'vdft-a'", "Enabled")}));
  ps.scripts.clear();
  ASSERT_TRUE(forwarding({"acquire", dir.path(), kOwnerB, "vdft-b", R"({"lan":["Wi'Fi"]})"}, runner).has_value());
  EXPECT_EQ(ps.scripts, (std::vector<std::string>{readScript("'vdft-b'"), setScript("'Wi''Fi'", "Enabled"),
                                                  setScript("'vdft-a'", "Enabled"), setScript("'vdft-b'", "Enabled")}))
      << "the shared interface's original is read once";
  std::string state = *readFile(joinPath(dir.path(), "forwarding.json"));
  EXPECT_NE(state.find("\"Wi'Fi\": \"Disabled\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"interface\": \"vdft-b\""), std::string::npos) << state;

  ps.scripts.clear();
  ASSERT_TRUE(forwarding({"release", dir.path(), kOwnerA}, runner).has_value());
  EXPECT_EQ(ps.scripts, (std::vector<std::string>{setScript("'Wi''Fi'", "Enabled"), setScript("'vdft-a'", "Disabled"),
                                                  setScript("'vdft-b'", "Enabled")}));
  EXPECT_TRUE(fileExists(joinPath(dir.path(), "forwarding.json")));

  ps.scripts.clear();
  ASSERT_TRUE(forwarding({"release", dir.path(), kOwnerB}, runner).has_value());
  EXPECT_EQ(ps.scripts, (std::vector<std::string>{setScript("'Wi''Fi'", "Disabled"), setScript("'vdft-a'", "Disabled"),
                                                  setScript("'vdft-b'", "Enabled")}));
  EXPECT_FALSE(fileExists(joinPath(dir.path(), "forwarding.json")));

  ps.scripts.clear();
  EXPECT_TRUE(forwarding({"release", dir.path(), kOwnerB}, runner).has_value()) << "nothing to release";
  EXPECT_TRUE(ps.scripts.empty());
}

TEST(PrivateForwarding, ArgumentAndStateErrors) {
  test::TempDir dir;
  FakePowerShell ps;
  ps.settings = {{"'tun'", "Enabled"}, {"'odd'", "Maybe"}};
  auto runner = ps.fn();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::string d = dir.path();
  std::vector<Case> cases = {
      {{"acquire", d}, "invalid forwarding identity"},
      {{"acquire", d, kOwnerA.substr(1)}, "invalid forwarding identity"},
      {{"acquire", d, "AAAAAAAA-bbbb-cccc-dddd-eeeeeeeeeeee"}, "invalid forwarding identity"},
      {{"acquire", joinPath(d, "nope"), kOwnerA, "tun", "{}"}, "protected forwarding directory missing"},
      {{"toggle", d, kOwnerA}, "unknown forwarding operation"},
      {{"acquire", d, kOwnerA, "tun"}, "forwarding requires TUN and LAN interfaces"},
      {{"acquire", d, kOwnerA, "odd", "{}"}, "invalid interface forwarding state"},
      {{"acquire", d, kOwnerA, "gone", "{}"}, "read forwarding state: exit status 1: no such interface"},
  };
  for (auto& c : cases) {
    auto s = forwarding(c.args, runner);
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_FALSE(fileExists(joinPath(d, "forwarding.json")));
  ASSERT_TRUE(writeFile(joinPath(d, "forwarding.json"), "{nope", 0600).has_value());
  EXPECT_FALSE(forwarding({"release", d, kOwnerA}, runner).has_value()) << "a parse error is returned";
}

TEST(PrivateForwarding, ExecuteDispatchesTheForwardingProgram) {
  test::TempDir dir;
  FakePowerShell ps;
  ps.settings = {{"'tun'", "Disabled"}};
  ASSERT_TRUE(Execute("@forwarding", {"acquire", dir.path(), kOwnerA, "tun", "{}"}, "", ps.fn()).has_value());
  EXPECT_EQ(ps.scripts.back(), setScript("'tun'", "Enabled"));
  auto s = Execute("@forwarding", {"release", dir.path(), "bad"}, "", ps.fn());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid forwarding identity");
}

}  // namespace
}  // namespace vdft::privnet
