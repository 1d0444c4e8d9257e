// RFC 3339 time stamps as the service writes them ("2026-01-02T15:04:05.123Z",
// "2026-01-02T16:04:05+01:00") and as the endpoint state file stores them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vdft::api {

using SysTime = std::chrono::system_clock::time_point;

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; std::nullopt for anything else.
std::optional<SysTime> parseRFC3339(std::string_view text);
// Local time with its zone offset and the fraction's trailing zeros removed
// ("2026-01-02T16:04:05.5+01:00", "...Z" when the local zone is UTC).
std::string formatRFC3339Nano(SysTime t);
// UTC form with "Z" (what the simulator sends).
std::string formatRFC3339UTC(SysTime t);

}  // namespace vdft::api
