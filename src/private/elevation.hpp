// Re-running a lifecycle command with administrator rights and relaying its output as our
// own. The Windows texts (PowerShell scripts, command-line quoting) are pure functions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "private/tool.hpp"

namespace vdft::privnet {

using platform::windowsCommandLine;
using platform::windowsQuoteArg;
// The script as UTF-16 LE in standard base64, for "powershell.exe -EncodedCommand".
std::string encodedPowerShellCommand(std::string_view script);

// The elevated copy's script: runs vdft with the arguments and sends what it printed to the
// named pipe `resultPipe` (a name under \\.\pipe\) of the process that asked, connecting with
// identification-only impersonation.
std::string elevatedResultScript(const std::string& exe, const std::vector<std::string>& args,
                                 const std::string& resultPipe);
// The consent-prompt script that runs the encoded inner script elevated, in the PowerShell at
// `powershell` (its full path: Start-Process would take a "powershell.exe" of the current
// directory first), and waits for it.
std::string elevationOuterScript(const std::string& encodedInner, const std::string& powershell);
// "private", the operation, "--controller", SID, then the optional flags.
std::vector<std::string> elevatedArguments(const std::string& operation, const std::string& controller,
                                           bool allowDevelopment, bool purge);
// Steps after the elevated copy ended: the text to print, or the error to return.
Result<std::string> elevatedOutcome(const std::string& operation, std::string resultText,
                                    const std::string& captured, const std::optional<Error>& failure);

// The identity of the user controlling the service: the token's SID on Windows, the invoking
// user's UID on Linux (the real UID, or SUDO_UID/PKEXEC_UID when re-run through them).
Result<std::string> controllerIdentity();

#ifdef _WIN32
// Whether the current process token is elevated.
Result<bool> processTokenElevated();
#endif

struct ElevationResult {
  bool handled = false;
};

// Where the elevated copy sends its output. Administrators never write a file in the user's
// reach (which a link could redirect): on Windows this is a pipe the asking process serves.
class ResultChannel {
 public:
  virtual ~ResultChannel() = default;
  // The pipe's name, without the \\.\pipe\ prefix.
  virtual const std::string& name() const = 0;
  // Once the elevated copy has ended: what it sent ("" when nothing arrived).
  virtual std::string collect() = 0;
};
using ResultChannelFactory = std::function<Result<std::unique_ptr<ResultChannel>>()>;
#ifdef _WIN32
// A single-instance, local-only pipe with a random name; output is taken only from a client
// whose token is elevated.
Result<std::unique_ptr<ResultChannel>> openResultPipe();
#endif

// What a re-launch needs from the system, so its steps run in tests with scripted tools.
struct ElevationEnv {
  std::function<Result<bool>()> elevated;              // is this process already elevated?
  std::function<Result<std::string>()> executable;     // the running executable
  std::string tempDir;                                 // Linux: where the result files are created
  ResultChannelFactory openResult;                     // Windows: the elevated copy's output
  ToolRunner runner;                                   // Windows: runs "powershell.exe"
  // Linux: the full path of "pkexec" or "sudo" on PATH, "" when missing.
  std::function<std::string(const std::string&)> findProgram;
  bool desktop = false;                                // Linux: a graphical session (pkexec's agent)
  std::function<void(std::string_view)> print;         // the elevated copy's output, as ours
};
// The Windows re-launch through User Account Control: the outer PowerShell shows the consent
// prompt and runs the elevated copy, which sends its output through the result channel.
Result<ElevationResult> elevateThroughConsent(const ElevationEnv& env, const std::string& operation,
                                              const std::string& controller, bool allowDevelopment, bool purge);
#ifndef _WIN32
// The Linux re-launch: the same command through pkexec (in a desktop session) or sudo; the
// elevated copy writes into files this process opened, its standard output first.
Result<ElevationResult> elevateThroughSudo(const ElevationEnv& env, const std::string& operation,
                                           const std::string& controller, bool allowDevelopment, bool purge);
#endif
// (false, ok): already elevated, the caller goes on itself. (true, error-or-ok): the
// elevated copy ran and its output has been printed.
Result<ElevationResult> EnsureElevated(const std::string& operation, const std::string& controller,
                                       bool allowDevelopment, bool purge);

}  // namespace vdft::privnet
