// RFC 3339 time stamps as the service writes them ("2026-01-02T15:04:05.123Z",
// "2026-01-02T16:04:05+01:00") and as the endpoint state file stores them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vdft::api {

using SysTime = std::chrono::system_clock::time_point;

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; std::nullopt for anything else. A time past
// what the clock holds (after 2262, before 1677) is its last or first instant
// (SysTime::max(), SysTime::min()).
std::optional<SysTime> parseRFC3339(std::string_view text);
// t + d and a - b, stopping at the clock's ends instead of overflowing (times from outside can
// be those ends).
SysTime addClamped(SysTime t, SysTime::duration d);
SysTime::duration diffClamped(SysTime a, SysTime b);
// Local time with its zone offset and the fraction's trailing zeros removed
// ("2026-01-02T16:04:05.5+01:00", "...Z" when the local zone is UTC).
std::string formatRFC3339Nano(SysTime t);
// UTC form with "Z" (what the simulator sends).
std::string formatRFC3339UTC(SysTime t);

}  // namespace vdft::api
