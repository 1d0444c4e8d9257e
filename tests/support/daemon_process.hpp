// Running the built vdft binary as a child process: a long-lived daemon or a short command.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vdft::test {

// Whole file as text ("" when unreadable), for failure messages.
std::string slurp(const std::string& path);

// The path in VDFT_BIN ("" when unset).
std::string vdftBinary();

struct CommandOutcome {
  std::string out;
  int status = -1;  // exit status; -1 when killed or not run
};

// Starts `vdft <args>` with the test's environment; standard error goes to `stderrPath`.
pid_t spawnVdft(const std::vector<std::string>& args, const std::string& stderrPath);
// The same with another executable (a copy of vdft the test can replace).
pid_t spawnBinary(const std::string& bin, const std::vector<std::string>& args, const std::string& stderrPath);
// Waits for the child; kills it (and returns -1) after `limit`.
int waitChild(pid_t pid, std::chrono::milliseconds limit);
// Runs a short command and captures its standard output.
CommandOutcome runVdftCommand(const std::vector<std::string>& args, const std::string& stderrPath,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
// Descriptors open in a process (from /proc/<pid>/fd); -1 when unknown.
int openFdCount(pid_t pid);
// Threads of a process (from /proc/<pid>/task); -1 when unknown.
int threadCount(pid_t pid);

}  // namespace vdft::test
