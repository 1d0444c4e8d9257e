// Running a helper program to completion unless a stop signal ends it first: a daemon that
// is asked to stop must not wait for a child that may run for minutes (an update whose
// download hangs).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "platform/process.hpp"

namespace vdft::platform {

// Starts the program at the path argv[0] with argv, no shell, standard input from the null
// device, and collects its standard output and error, as runProcess does. When `stop` fires
// (or has fired) before the child ends, the child is ended: on Linux its whole process group
// is sent SIGTERM, given `grace` to end (its output still collected meanwhile), then killed;
// on Windows the child and everything it started (one job object) are terminated at once.
// The call does not wait for output that something else still holds open; the result then
// says it was stopped. Fails only when the program could not be started.
struct StoppableRun {
  ProcessResult result;
  bool stopped = false;  // ended because `stop` fired
};
inline constexpr std::chrono::milliseconds kStopGrace{3'000};
Result<StoppableRun> runProcessUntil(const std::vector<std::string>& argv, Signal& stop,
                                     std::chrono::milliseconds grace = kStopGrace);

}  // namespace vdft::platform
