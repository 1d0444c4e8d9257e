// `vdft doctor`: read-only checks of the installation, one line each, and a verdict.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vdft::cli {

struct checkResult {
  bool ok = false;
  bool warn = false;  // meaningful when not ok; neither ok nor warn is a failure
  std::string label;
  std::string detail;
};

// Where the checks get their answers; unset members use the real thing.
struct DoctorDeps {
  std::string version;                                      // "" = Version()
  std::function<Result<std::string>()> latestVersion;       // the published CLI version
  std::function<Status()> listTunnels;                      // one signed-in tunnel listing
  std::function<std::chrono::steady_clock::time_point()> now;
};

std::vector<checkResult> doctorChecks(const DoctorDeps& deps = {});
// Prints the results and the verdict; returns the number of failures (warnings excluded).
int printDoctorReport(const std::vector<checkResult>& results);

}  // namespace vdft::cli
