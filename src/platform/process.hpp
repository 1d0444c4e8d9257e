// Running a helper program to completion and collecting what it printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vdft::platform {

struct ProcessResult {
  int exitCode = 0;    // -1 when the child ended by a signal
  std::string output;  // standard output and standard error, interleaved as written
  int signal = 0;      // the signal that ended it, or 0
};

struct ProcessOptions {
  // Windows: the child shares this process's console instead of running without one
  // (CREATE_NO_WINDOW), for a program that reports on the console itself. Start such a
  // program only when this process has a console, or one is made for the child.
  bool shareConsole = false;
};

// Starts argv[0] with argv, no shell, and waits for it. argv[0] is a path, or the bare name
// of a system program: on Windows that is `systemProgram(argv[0])`, never a file of that name
// in the current directory or on PATH; elsewhere it is searched on PATH. Standard input is
// `input` (the null device when empty). On Windows the child runs with a hidden window and
// CREATE_NO_WINDOW, so no console flashes up. Fails only when the program could not be
// started; a non-zero exit is a result, not an error.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::string_view input = {},
                                 ProcessOptions options = {});

// True once process `pid` has ended (an ended process nobody has reaped yet counts as ended).
// False for a pid below 1, which names no single process.
bool processExited(int pid);
// This process's id.
int ownProcessId();
// Ends process `pid` at once (SIGKILL; TerminateProcess on Windows), for a child that did not
// end when asked. False when it could not be signalled (it may have ended already).
bool terminateProcess(int pid);

// One argument quoted so the standard Windows command-line parser gives it back unchanged.
std::string windowsQuoteArg(std::string_view arg);
// The arguments quoted and joined by single spaces.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace vdft::platform
