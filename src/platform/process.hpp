// Running a helper program to completion and collecting what it printed.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vdft::platform {

struct ProcessResult {
  int exitCode = 0;    // -1 when the child ended by a signal
  std::string output;  // standard output and standard error, interleaved as written
};

// Starts argv[0] (searched on PATH) with argv, no shell, standard input from the null
// device, and waits for it. Fails only when the program could not be started; a non-zero
// exit is a result, not an error.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv);

}  // namespace vdft::platform
