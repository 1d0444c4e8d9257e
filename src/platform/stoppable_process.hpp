// Running a helper program to completion unless a stop signal ends it first: a daemon that
// is asked to stop must not wait for a child that may run for minutes (an update whose
// download hangs).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "platform/process.hpp"

namespace vdft::platform {

// Starts the program at the path argv[0] with argv, no shell, standard input from the null
// device, and collects its standard output and error, as runProcess does. When `stop` fires
// (or has fired) before the child ends, the child (on Linux its whole process group) is
// ended at once and the call returns without waiting for the rest of its output; the result
// then says it was stopped. Fails only when the program could not be started.
struct StoppableRun {
  ProcessResult result;
  bool stopped = false;  // ended because `stop` fired
};
Result<StoppableRun> runProcessUntil(const std::vector<std::string>& argv, Signal& stop);

}  // namespace vdft::platform
