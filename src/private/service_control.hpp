// Starting and stopping the private-network service and explaining a failed start. The
// waiting loops take the status query and the stop control as parameters so that the same
// logic serves every service manager backend and runs in tests without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace vdft::privnet {

// The service manager's state numbers, as they appear in messages.
enum ServiceState : int { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

struct ServiceStatus {
  int state = kStopped;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceExitCode = 0;
  // A service manager other than Windows' says in its own words how the process ended and
  // what state the unit is in; the messages then use these instead of Windows' numbers.
  std::string exitText{};
  std::string stateText{};
};

struct ServiceTiming {
  std::chrono::milliseconds startLimit{60000};
  std::chrono::milliseconds stopLimit{30000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds probeLimit{500};
};

using Clock = std::chrono::steady_clock;
using StatusQuery = std::function<Result<ServiceStatus>()>;
// Gets the moment by which it must have answered.
using ReadinessProbe = std::function<Status(Clock::time_point deadline)>;
// Sends the stop control. Failures carry the system's error number as their code
// ("1061", "1062" for "cannot accept control" and "not active").
using StopControl = std::function<Status()>;

inline constexpr const char* kErrServiceNotActive = "1062";
inline constexpr const char* kErrCannotAcceptControl = "1061";

Status waitWindowsService(Clock::time_point deadline, int wanted, const StatusQuery& query,
                          const ReadinessProbe& probe, std::chrono::milliseconds poll,
                          std::chrono::milliseconds probeLimit = std::chrono::milliseconds(500));
Status stopWindowsService(Clock::time_point deadline, const StatusQuery& query, const StopControl& control,
                          std::chrono::milliseconds poll);

// The present moment as the file system stamps a file written now. File times come from a
// coarse clock that lags the precise one by up to a tick, so a log written just after a start
// taken from the precise clock could look older than that start.
std::chrono::system_clock::time_point fileStampNow();

// Why a start failed: the service's fresh "startup-error.log" when there is one.
Error windowsStartupError(const std::string& dir, std::chrono::system_clock::time_point started, const Error& cause);
// One line, white space collapsed, at most 480 code points (then "…").
std::string diagnosticError(std::string_view text);

// The readiness probe of a start: a "status" call on the service's endpoint.
ReadinessProbe serviceStatusProbe(const std::string& endpoint);

inline constexpr const char* kStartupErrorLog = "startup-error.log";

}  // namespace vdft::privnet
