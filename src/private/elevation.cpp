#include "private/elevation.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "platform/system_program.hpp"
#include "private/fsutil.hpp"

#ifdef _WIN32
#include "platform/windows.hpp"
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace vdft::privnet {
namespace fs = std::filesystem;

std::string encodedPowerShellCommand(std::string_view script) {
  std::string utf16;
  for (std::size_t i = 0; i < script.size();) {
    char32_t cp = decodeUtf8(script, i);
    auto put = [&](char16_t u) {
      utf16 += static_cast<char>(u & 0xFF);
      utf16 += static_cast<char>(u >> 8);
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((utf16.size() + 2) / 3));
  for (std::size_t i = 0; i < utf16.size(); i += 3) {
    std::size_t left = utf16.size() - i;
    std::uint32_t v = static_cast<unsigned char>(utf16[i]) << 16;
    if (left > 1) v |= static_cast<unsigned char>(utf16[i + 1]) << 8;
    if (left > 2) v |= static_cast<unsigned char>(utf16[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string elevatedResultScript(const std::string& exe, const std::vector<std::string>& args,
                                 const std::string& resultPipe) {
  return "$ErrorActionPreference='Stop'; function Send-Result($t) { $c=New-Object System.IO.Pipes.NamedPipeClientStream("
         "'.'," +
         psLiteral(resultPipe) +
         ",[System.IO.Pipes.PipeDirection]::Out,[System.IO.Pipes.PipeOptions]::None,"
         "[System.Security.Principal.TokenImpersonationLevel]::Identification); $c.Connect(10000); "
         "$b=(New-Object System.Text.UTF8Encoding($false)).GetBytes($t); $c.Write($b,0,$b.Length); $c.Dispose() }; "
         "try { $psi=New-Object System.Diagnostics.ProcessStartInfo; $psi.FileName=" +
         psLiteral(exe) + "; $psi.Arguments=" + psLiteral(windowsCommandLine(args)) +
         "; $psi.UseShellExecute=$false; $psi.CreateNoWindow=$true; $psi.RedirectStandardOutput=$true; "
         "$psi.RedirectStandardError=$true; $p=New-Object System.Diagnostics.Process; $p.StartInfo=$psi; "
         "[void]$p.Start(); $stdout=$p.StandardOutput.ReadToEndAsync(); $stderr=$p.StandardError.ReadToEndAsync(); "
         "$p.WaitForExit(); Send-Result ($stdout.Result+$stderr.Result); exit $p.ExitCode } catch { "
         "Send-Result $_.Exception.Message; exit 1 }";
}

std::string elevationOuterScript(const std::string& encodedInner, const std::string& powershell) {
  return "$ErrorActionPreference='Stop'; try { $p=Start-Process -FilePath " + psLiteral(powershell) + " -ArgumentList " +
         psLiteral("-NoProfile -NonInteractive -EncodedCommand " + encodedInner) +
         " -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ErrorAction Stop; if($null -eq $p){throw 'elevated "
         "process was not created'}; exit [int]$p.ExitCode } catch { [Console]::Error.WriteLine($_.Exception.Message); "
         "exit 1 }";
}

std::vector<std::string> elevatedArguments(const std::string& operation, const std::string& controller,
                                           bool allowDevelopment, bool purge) {
  std::vector<std::string> args = {"private", operation, "--controller", controller};
  if (allowDevelopment) args.push_back("--allow-development-build");
  if (purge) args.push_back("--purge");
  return args;
}

Result<std::string> elevatedOutcome(const std::string& operation, std::string resultText,
                                    const std::string& captured, const std::optional<Error>& failure) {
  if (resultText.rfind("\xEF\xBB\xBF", 0) == 0) resultText.erase(0, 3);
  if (!failure) return resultText;
  std::string text = trim(resultText + "\n" + captured);
  if (!text.empty()) return fail(errorf("elevated private {} failed: {}", operation, text));
  return fail(Error::wrap(fmt::format("elevated private {} failed", operation), *failure));
}

namespace {
void printToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

Result<ElevationResult> elevateThroughConsent(const ElevationEnv& env, const std::string& operation,
                                              const std::string& controller, bool allowDevelopment, bool purge) {
  auto elevated = env.elevated();
  if (!elevated) return fail(elevated.error());
  if (*elevated) return ElevationResult{false};
  auto exe = env.executable();
  if (!exe) return fail(exe.error());
  auto args = elevatedArguments(operation, controller, allowDevelopment, purge);
  if (!env.openResult) return fail("elevated re-launch: no result channel");
  auto channel = env.openResult();
  if (!channel) return fail(channel.error());
  std::string inner = encodedPowerShellCommand(elevatedResultScript(*exe, args, (*channel)->name()));
  const std::string powershell = platform::systemProgram("powershell.exe");
  ToolOutcome o =
      env.runner(powershell, {"-NoProfile", "-NonInteractive", "-Command", elevationOuterScript(inner, powershell)}, "");
  auto outcome = elevatedOutcome(operation, (*channel)->collect(), o.output, o.failure);
  // The elevated copy ran (or the prompt was refused): its error is the outcome.
  if (!outcome) return fail(outcome.error());
  env.print(*outcome);
  return ElevationResult{true};
}

#ifndef _WIN32

Result<std::string> controllerIdentity() {
  // Re-run through sudo or pkexec, the controller is the user who asked, not root.
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    if (geteuid() == 0) {
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return std::string(v);
    }
  }
  return std::to_string(getuid());
}

namespace {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (auto& dir : split(path ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

Result<ElevationResult> elevateThroughSudo(const ElevationEnv& env, const std::string& operation,
                                           const std::string& controller, bool allowDevelopment, bool purge) {
  auto elevated = env.elevated();
  if (!elevated) return fail(elevated.error());
  if (*elevated) return ElevationResult{false};
  auto executable = env.executable();
  if (!executable) return fail(executable.error());
  std::string exe = *executable;
  // pkexec asks through the desktop's agent; sudo asks on the terminal.
  std::string tool = env.findProgram("pkexec");
  if (tool.empty() || !env.desktop) {
    if (std::string sudo = env.findProgram("sudo"); !sudo.empty()) tool = sudo;
  }
  if (tool.empty()) return fail("elevation requires pkexec or sudo");
  auto result = createSyncedFile(env.tempDir, "vdft-private-elevated-result-", ".log", "");
  if (!result) return fail(result.error());
  auto errFile = createSyncedFile(env.tempDir, "vdft-private-elevated-result-", ".err", "");
  if (!errFile) {
    ::unlink(result->c_str());
    return fail(errFile.error());
  }
  // The elevated copy writes into descriptors this process opened, so it never writes to a
  // path as root: its standard output first, then its standard error.
  int outFd = ::open(result->c_str(), O_WRONLY | O_CLOEXEC);
  int errFd = ::open(errFile->c_str(), O_WRONLY | O_CLOEXEC);
  std::vector<std::string> argv0 = {tool, exe};
  for (auto& a : elevatedArguments(operation, controller, allowDevelopment, purge)) argv0.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  pid_t pid = 0;
  int rc = (outFd < 0 || errFd < 0) ? EBADF : posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  std::optional<Error> failure;
  if (rc != 0) {
    failure = systemError("start " + tool, rc);
  } else {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure = Error(WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status)) : "terminated");
    }
  }
  auto out = readFile(*result);
  auto err = readFile(*errFile);
  ::unlink(result->c_str());
  ::unlink(errFile->c_str());
  std::string text = (out ? *out : "") + (err ? *err : "");
  auto outcome = elevatedOutcome(operation, text, "", failure);
  if (!outcome) return fail(outcome.error());
  env.print(*outcome);
  return ElevationResult{true};
}

Result<ElevationResult> EnsureElevated(const std::string& operation, const std::string& controller,
                                       bool allowDevelopment, bool purge) {
  ElevationEnv env;
  env.elevated = []() -> Result<bool> { return geteuid() == 0; };
  env.executable = []() -> Result<std::string> {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return fail(systemError("locate vdft executable", ec.value()));
    return exe;
  };
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  env.tempDir = ec ? "/tmp" : tmp.string();
  env.findProgram = findOnPath;
  env.desktop = std::getenv("DISPLAY") != nullptr;
  env.print = printToStdout;
  return elevateThroughSudo(env, operation, controller, allowDevelopment, purge);
}

#else

Result<ElevationResult> EnsureElevated(const std::string& operation, const std::string& controller,
                                       bool allowDevelopment, bool purge) {
  ElevationEnv env;
  env.elevated = processTokenElevated;
  env.executable = platform::executablePath;
  std::error_code ec;
  env.tempDir = fs::temp_directory_path(ec).string();
  env.runner = runProcess;
  env.openResult = openResultPipe;
  env.print = printToStdout;
  return elevateThroughConsent(env, operation, controller, allowDevelopment, purge);
}

#endif

}  // namespace vdft::privnet
