#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "private/bundle.hpp"
#include "private/elevation.hpp"
#include "private/fsutil.hpp"
#include "private/service_control.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
using namespace std::chrono_literals;

// A scripted service manager: each status query takes the next state (the last one repeats).
struct ScriptedService {
  std::vector<ServiceStatus> states{};
  std::size_t queries = 0;
  int stopControls = 0;
  std::vector<Error> controlErrors{};  // returned by successive stop controls
  StatusQuery query() {
    return [this]() -> Result<ServiceStatus> {
      ServiceStatus s = states[std::min(queries, states.size() - 1)];
      ++queries;
      return s;
    };
  }
  StopControl control() {
    return [this]() -> Status {
      ++stopControls;
      if (!controlErrors.empty()) {
        Error e = controlErrors.front();
        controlErrors.erase(controlErrors.begin());
        return fail(e);
      }
      return {};
    };
  }
};

ServiceStatus st(int state, std::uint32_t win = 0, std::uint32_t svc = 0) { return {state, win, svc}; }

TEST(PrivateServiceWait, ReachesRunningOnceTheProbeAnswers) {
  ScriptedService svc{{st(kStartPending), st(kRunning)}};
  int probes = 0;
  auto probe = [&](Clock::time_point deadline) -> Status {
    EXPECT_LE(deadline, Clock::now() + 50ms);
    return ++probes < 3 ? fail("pipe not ready") : Status{};
  };
  auto s = waitWindowsService(Clock::now() + 5s, kRunning, svc.query(), probe, 1ms, 40ms);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(probes, 3);
}

TEST(PrivateServiceWait, FailuresNameStatesAndCauses) {
  ScriptedService exited{{st(kStartPending), st(kStopped, 1066, 7)}};
  auto s = waitWindowsService(Clock::now() + 5s, kRunning, exited.query(), nullptr, 1ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "private service exited during startup (Windows exit 1066, service exit 7)");

  ScriptedService silent{{st(kRunning)}};
  auto never = waitWindowsService(Clock::now() + 30ms, kRunning, silent.query(),
                                  [](Clock::time_point) -> Status { return fail("dial pipe: timeout"); }, 5ms);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message(),
            "private service did not reach state 4 (last state 4): context deadline exceeded\ndial pipe: timeout");

  ScriptedService stuck{{st(kStartPending)}};
  auto pending = waitWindowsService(Clock::now() + 20ms, kRunning, stuck.query(), nullptr, 5ms);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(), "private service did not reach state 4 (last state 2): context deadline exceeded");

  // A service manager with words of its own (systemd) is quoted in them, not in Windows' numbers.
  ServiceStatus crashed = st(kStopped, 0, 3);
  crashed.exitText = "exit status 3";
  crashed.stateText = "activating (auto-restart)";
  ScriptedService linuxExit{{crashed}};
  auto e = waitWindowsService(Clock::now() + 5s, kRunning, linuxExit.query(), nullptr, 1ms);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "private service exited during startup (exit status 3)");
  ServiceStatus starting = st(kStartPending);
  starting.stateText = "activating (start)";
  ScriptedService linuxStuck{{starting}};
  auto slow = waitWindowsService(Clock::now() + 20ms, kRunning, linuxStuck.query(), nullptr, 5ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(),
            "private service did not become ready (last state activating (start)): context deadline exceeded");

  auto broken = waitWindowsService(Clock::now() + 1s, kRunning, []() -> Result<ServiceStatus> { return fail("access denied"); },
                                   nullptr, 1ms);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "access denied");
}

TEST(PrivateServiceStop, ControlsOnlyWhenNeededAndIgnoresBenignErrors) {
  ScriptedService running{{st(kRunning), st(kStopPending), st(kStopPending), st(kStopped)}};
  ASSERT_TRUE(stopWindowsService(Clock::now() + 5s, running.query(), running.control(), 1ms).has_value());
  EXPECT_EQ(running.stopControls, 1) << "a stop-pending service only gets polled";

  ScriptedService pending{{st(kStopPending), st(kStopped)}};
  ASSERT_TRUE(stopWindowsService(Clock::now() + 5s, pending.query(), pending.control(), 1ms).has_value());
  EXPECT_EQ(pending.stopControls, 0);

  ScriptedService benign{{st(kRunning), st(kStartPending), st(kStopped)}};
  benign.controlErrors = {Error("not active", kErrServiceNotActive), Error("cannot accept", kErrCannotAcceptControl)};
  ASSERT_TRUE(stopWindowsService(Clock::now() + 5s, benign.query(), benign.control(), 1ms).has_value());
  EXPECT_EQ(benign.stopControls, 2);

  ScriptedService denied{{st(kRunning)}};
  denied.controlErrors = {Error("access denied", "5")};
  auto s = stopWindowsService(Clock::now() + 5s, denied.query(), denied.control(), 1ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "access denied");

  ScriptedService stuck{{st(kStopPending)}};
  auto late = stopWindowsService(Clock::now() + 20ms, stuck.query(), stuck.control(), 5ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "private service did not stop; no files changed: context deadline exceeded");
}

TEST(PrivateServiceStartupError, QuotesOnlyAFreshNonBlankLog) {
  test::TempDir dir;
  std::string log = joinPath(dir.path(), "startup-error.log");
  Error cause("exit status 1");
  auto before = std::chrono::system_clock::now() - 1h;

  EXPECT_EQ(windowsStartupError(dir.path(), before, cause).message(),
            "private service could not start: exit status 1; startup details: " + log);
  ASSERT_TRUE(writeFile(log, "  tun device\n\n  busy\t ", 0600).has_value());
  EXPECT_EQ(windowsStartupError(dir.path(), before, cause).message(),
            "private service could not start: exit status 1; tun device busy");
  auto after = std::chrono::system_clock::now() + 1h;
  EXPECT_EQ(windowsStartupError(dir.path(), after, cause).message(),
            "private service could not start: exit status 1; startup details: " + log)
      << "a log older than the start request is not quoted";
  // The file's time comes from a coarser clock than the start time: a log stamped a few
  // milliseconds "before" the start was written by that start; one a second older was not.
  auto start = std::chrono::system_clock::now();
  auto stamp = [&](std::chrono::milliseconds earlier) {
    std::filesystem::last_write_time(
        log, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                 start - earlier)));
    return windowsStartupError(dir.path(), start, cause).message();
  };
  EXPECT_EQ(stamp(std::chrono::milliseconds(5)), "private service could not start: exit status 1; tun device busy");
  EXPECT_EQ(stamp(std::chrono::milliseconds(1000)),
            "private service could not start: exit status 1; startup details: " + log);
  ASSERT_TRUE(writeFile(log, " \n\t", 0600).has_value());
  EXPECT_EQ(windowsStartupError(dir.path(), before, cause).message(),
            "private service could not start: exit status 1; startup details: " + log);
}

TEST(PrivateServiceStartupError, ALogWrittenAfterTheStartIsNeverOlderThanIt) {
  // The file system stamps files from a coarse clock; a start taken from the precise clock
  // can be later than the stamp of a log written after it. Many rounds give a lagging clock
  // every chance to show.
  test::TempDir dir;
  std::string log = joinPath(dir.path(), "startup-error.log");
  Error cause("exit status 1");
  for (int i = 0; i < 300; ++i) {
    auto started = fileStampNow();
    ASSERT_TRUE(writeFile(log, "tun device busy", 0600).has_value());
    ASSERT_EQ(windowsStartupError(dir.path(), started, cause).message(),
              "private service could not start: exit status 1; tun device busy")
        << "round " << i;
  }
}

TEST(PrivateServiceStartupError, DiagnosticTextIsOneShortLine) {
  EXPECT_EQ(diagnosticError("  a\r\n\tb   c  "), "a b c");
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "é";
  std::string want;
  for (int i = 0; i < 480; ++i) want += "é";
  EXPECT_EQ(diagnosticError(many), want + "…");
  std::string exact(480, 'x');
  EXPECT_EQ(diagnosticError(exact), exact);
}

TEST(PrivateElevation, WindowsCommandLineQuoting) {
  struct Case {
    std::string arg, quoted;
  };
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\\\\"q", "\"back\\\\\\\\\\\"q\""},
      {"trail\\ space\\", "\"trail\\ space\\\\\""},
      {"no\\space\\", "no\\space\\"},
  };
  for (auto& c : cases) EXPECT_EQ(windowsQuoteArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windowsCommandLine({"private", "install", "--controller", "S-1-5-21-1"}),
            "private install --controller S-1-5-21-1");
}

TEST(PrivateElevation, EncodedCommandIsUtf16LeBase64) {
  EXPECT_EQ(encodedPowerShellCommand("dir"), "ZABpAHIA");
  EXPECT_EQ(encodedPowerShellCommand("é😀"), "6QA92ADe");
}

TEST(PrivateElevation, ScriptsQuoteEveryValue) {
  std::string script = elevatedResultScript("C:\\Users\\O'Neil\\vdft.exe", {"private", "install", "C:\\My Dir"},
                                            "vdft-elevated-result-0a1b");
  // The output goes back through the asker's pipe (identification only), never into a file.
  EXPECT_EQ(script,
            "$ErrorActionPreference='Stop'; function Send-Result($t) { $c=New-Object "
            "System.IO.Pipes.NamedPipeClientStream('.','vdft-elevated-result-0a1b',[System.IO.Pipes.PipeDirection]::Out,"
            "[System.IO.Pipes.PipeOptions]::None,[System.Security.Principal.TokenImpersonationLevel]::Identification); "
            "$c.Connect(10000); $b=(New-Object System.Text.UTF8Encoding($false)).GetBytes($t); $c.Write($b,0,$b.Length); "
            "$c.Dispose() }; try { $psi=New-Object System.Diagnostics.ProcessStartInfo; "
            "$psi.FileName='C:\\Users\\O''Neil\\vdft.exe'; $psi.Arguments='private install \"C:\\My Dir\"'; "
            "$psi.UseShellExecute=$false; $psi.CreateNoWindow=$true; $psi.RedirectStandardOutput=$true; "
            "$psi.RedirectStandardError=$true; $p=New-Object System.Diagnostics.Process; $p.StartInfo=$psi; "
            "[void]$p.Start(); $stdout=$p.StandardOutput.ReadToEndAsync(); $stderr=$p.StandardError.ReadToEndAsync(); "
            "$p.WaitForExit(); Send-Result ($stdout.Result+$stderr.Result); exit $p.ExitCode } catch { "
            "Send-Result $_.Exception.Message; exit 1 }");
  // A user path with a typographic apostrophe stays inside its literal.
  EXPECT_NE(elevatedResultScript("C:\\Users\\O\xE2\x80\x99Neil\\vdft.exe", {}, "p")
                .find("$psi.FileName='C:\\Users\\O\xE2\x80\x99\xE2\x80\x99Neil\\vdft.exe';"),
            std::string::npos);
  // PowerShell by its full path: Start-Process would run a "powershell.exe" of the current
  // directory first, and elevated at that.
  EXPECT_EQ(elevationOuterScript("QUJD", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"),
            "$ErrorActionPreference='Stop'; try { $p=Start-Process -FilePath "
            "'C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe' -ArgumentList "
            "'-NoProfile -NonInteractive -EncodedCommand QUJD' -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
            "-ErrorAction Stop; if($null -eq $p){throw 'elevated process was not created'}; exit [int]$p.ExitCode } "
            "catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }");
  EXPECT_EQ(elevatedArguments("uninstall", "1000", true, true),
            (std::vector<std::string>{"private", "uninstall", "--controller", "1000", "--allow-development-build",
                                      "--purge"}));
  EXPECT_EQ(elevatedArguments("install", "S-1", false, false),
            (std::vector<std::string>{"private", "install", "--controller", "S-1"}));
}

TEST(PrivateElevation, OutcomeOfTheElevatedCopy) {
  auto ok = elevatedOutcome("install", "\xEF\xBB\xBFinstalled\n", "", std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "installed\n");
  auto refused = elevatedOutcome("install", "", "The operation was canceled by the user.\r\n", Error("exit status 1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "elevated private install failed: The operation was canceled by the user.");
  auto both = elevatedOutcome("repair", "partial output\n", "stderr text", Error("exit status 1"));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "elevated private repair failed: partial output\n\nstderr text");
  auto silent = elevatedOutcome("repair", "\xEF\xBB\xBF", " \n", Error("exec: powershell.exe: not found"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "elevated private repair failed: exec: powershell.exe: not found");
}

// The UTF-16 LE script inside the base64 of "-EncodedCommand", as UTF-8.
std::string decodedInner(const std::string& outer) {
  const std::string marker = "-EncodedCommand ";
  auto from = outer.find(marker) + marker.size();
  auto to = outer.find('\'', from);
  auto bytes = decodeBase64(outer.substr(from, to - from));
  std::string out;
  for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
    out += static_cast<char>(static_cast<unsigned char>((*bytes)[i]));  // the scripts here are ASCII
  }
  return out;
}

TEST(PrivateElevation, ConsentRelaunchRunsTheSameCommandAndRelaysItsOutput) {
  test::TempDir tmp;
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Run> runs;
  std::string printed;
  // What the elevated copy sends through the result channel, and how the outer PowerShell ends.
  std::string written;
  ToolOutcome ending;
  // The channel: open while the prompt runs, collected once after it.
  struct FakeChannel : ResultChannel {
    std::string name_ = "vdft-elevated-result-test";
    std::string* sent;
    int* opened;
    explicit FakeChannel(std::string* s, int* o) : sent(s), opened(o) { ++*opened; }
    ~FakeChannel() override { --*opened; }
    const std::string& name() const override { return name_; }
    std::string collect() override { return *sent; }
  };
  std::string sent;
  int openChannels = 0, channelsMade = 0;
  ElevationEnv env;
  bool elevated = false;
  env.elevated = [&]() -> Result<bool> { return elevated; };
  env.executable = []() -> Result<std::string> { return std::string("C:\\Users\\O'Neil\\vdft.exe"); };
  env.tempDir = tmp.path();
  env.openResult = [&]() -> Result<std::unique_ptr<ResultChannel>> {
    ++channelsMade;
    sent.clear();
    return std::unique_ptr<ResultChannel>(new FakeChannel(&sent, &openChannels));
  };
  env.print = [&](std::string_view t) { printed += t; };
  env.runner = [&](const std::string& program, const std::vector<std::string>& args, const std::string&) {
    runs.push_back({program, args});
    EXPECT_EQ(openChannels, 1) << "the result channel is open while the prompt runs";
    sent = written;
    return ending;
  };

  written = "\xEF\xBB\xBFinstalled\nwarning on stderr\n";
  auto ok = elevateThroughConsent(env, "install", "S-1-5-21-7", true, false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->handled);
  EXPECT_EQ(printed, "installed\nwarning on stderr\n");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "powershell.exe");
  ASSERT_EQ(runs[0].args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(runs[0].args.begin(), runs[0].args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  std::string inner = decodedInner(runs[0].args[3]);
  EXPECT_NE(inner.find("$psi.FileName='C:\\Users\\O''Neil\\vdft.exe'"), std::string::npos) << inner;
  EXPECT_NE(inner.find("$psi.Arguments='private install --controller S-1-5-21-7 --allow-development-build'"),
            std::string::npos)
      << inner;
  EXPECT_NE(inner.find("NamedPipeClientStream('.','vdft-elevated-result-test'"), std::string::npos) << inner;
  EXPECT_EQ(openChannels, 0) << "the channel is closed afterwards";
  EXPECT_TRUE(listMatching(tmp.path(), "vdft-private-elevated-result-", "")->empty()) << "no result file is made";

  // A refused prompt: PowerShell's own message is the outcome.
  written.clear();
  ending = ToolOutcome{"The operation was canceled by the user.\r\n", Error("exit status 1")};
  printed.clear();
  auto refused = elevateThroughConsent(env, "uninstall", "S-1-5-21-7", false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "elevated private uninstall failed: The operation was canceled by the user.");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(openChannels, 0);

  // Already elevated: nothing runs, the caller goes on itself.
  elevated = true;
  runs.clear();
  auto self = elevateThroughConsent(env, "repair", "S-1-5-21-7", false, false);
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->handled);
  EXPECT_TRUE(runs.empty());

  // No executable path: the error, and no channel was opened.
  elevated = false;
  int before = channelsMade;
  env.executable = []() -> Result<std::string> { return fail("locate executable: gone"); };
  auto lost = elevateThroughConsent(env, "repair", "S-1-5-21-7", false, false);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "locate executable: gone");
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(channelsMade, before);

  // The channel cannot be opened: nothing runs.
  env.executable = []() -> Result<std::string> { return std::string("C:\\vdft.exe"); };
  env.openResult = []() -> Result<std::unique_ptr<ResultChannel>> { return fail("create the elevated result pipe: denied"); };
  auto noPipe = elevateThroughConsent(env, "repair", "S-1-5-21-7", false, false);
  ASSERT_FALSE(noPipe);
  EXPECT_EQ(noPipe.error().message(), "create the elevated result pipe: denied");
  EXPECT_TRUE(runs.empty());
}

TEST(PrivateElevation, SudoRelaunchRunsTheSameCommandAndRelaysStdoutThenStderr) {
  test::TempDir tmp;
  // Fake pkexec and sudo that note their name and run the command as given; a fake vdft that
  // notes its arguments and writes to both streams.
  for (const char* tool : {"pkexec", "sudo"}) {
    ASSERT_TRUE(writeFile(tmp.path() + "/" + tool,
                          "#!/bin/sh\necho " + std::string(tool) + " > \"" + tmp.path() + "/via\"\nexec \"$@\"\n", 0755));
  }
  ASSERT_TRUE(writeFile(tmp.path() + "/vdft",
                        "#!/bin/sh\necho \"$*\" > \"" + tmp.path() +
                            "/args\"\necho 'problem on stderr' >&2\necho installed\nexit \"$(cat \"" + tmp.path() +
                            "/exit\" 2>/dev/null || echo 0)\"\n",
                        0755));
  std::string printed;
  std::vector<std::string> available = {"pkexec", "sudo"};
  ElevationEnv env;
  env.elevated = []() -> Result<bool> { return false; };
  env.executable = [&]() -> Result<std::string> { return tmp.path() + "/vdft"; };
  env.tempDir = tmp.path();
  env.findProgram = [&](const std::string& name) {
    return std::find(available.begin(), available.end(), name) != available.end() ? tmp.path() + "/" + name
                                                                                    : std::string();
  };
  env.print = [&](std::string_view t) { printed += t; };
  auto leftovers = [&] {
    return listMatching(tmp.path(), "vdft-private-elevated-result-", "")->size();
  };

  auto ok = elevateThroughSudo(env, "install", "1000", true, false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->handled);
  EXPECT_EQ(printed, "installed\nproblem on stderr\n") << "standard output first, then standard error";
  EXPECT_EQ(*readFile(tmp.path() + "/args"), "private install --controller 1000 --allow-development-build\n");
  EXPECT_EQ(*readFile(tmp.path() + "/via"), "sudo\n") << "outside a desktop session sudo asks on the terminal";
  EXPECT_EQ(leftovers(), 0u);

  env.desktop = true;
  printed.clear();
  ASSERT_TRUE(elevateThroughSudo(env, "repair", "1000", false, false));
  EXPECT_EQ(*readFile(tmp.path() + "/via"), "pkexec\n");

  ASSERT_TRUE(writeFile(tmp.path() + "/exit", "1", 0644));
  printed.clear();
  auto failed = elevateThroughSudo(env, "uninstall", "1000", false, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "elevated private uninstall failed: installed\nproblem on stderr");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(*readFile(tmp.path() + "/args"), "private uninstall --controller 1000 --purge\n");
  EXPECT_EQ(leftovers(), 0u);

  available.clear();
  auto none = elevateThroughSudo(env, "install", "1000", false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "elevation requires pkexec or sudo");

  env.elevated = []() -> Result<bool> { return true; };
  auto self = elevateThroughSudo(env, "install", "1000", false, false);
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->handled);
}

}  // namespace
}  // namespace vdft::privnet
