// The daemon holds a descriptor for every relayed connection and flow, so it runs with the
// highest open-files limit the system allows it rather than the common soft default of 1,024.
#pragma once

#include <cstdint>
#include <string>

namespace vdft::daemon {

inline constexpr std::uint64_t kNoFdLimit = UINT64_MAX;  // "unlimited"

struct FdLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The soft limit to ask for: the hard limit, or `systemMax` (the most a process may hold)
// when the hard limit is unlimited or above it; never below the current soft limit.
std::uint64_t fdLimitTarget(const FdLimits& current, std::uint64_t systemMax);

// The line the daemon logs about its limit: "open files limit N", "open files limit N
// (raised from M)", or "open files limit N (could not raise to T: cause)".
std::string fdLimitLine(const FdLimits& before, std::uint64_t target, std::uint64_t after, const std::string& error);

// Raises this process's soft limit on open files to the target and returns the line to log
// ("" where the system has no such limit).
std::string raiseFdLimit();

}  // namespace vdft::daemon
