// Text formats shared with the service's own tools: Go-compatible %q quoting and
// duration text, and padding by terminal display width.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace vdft {

// Double-quoted with escapes, exactly as the %q verb renders a string.
std::string goQuote(std::string_view s);

// Duration text as "1h2m3s", "1m5s", "1.2s", "245ms", "1.5µs", "0s".
std::string goDuration(std::chrono::nanoseconds d);

// Width of the text on a terminal: wide characters count two, combining marks zero,
// ANSI escape sequences nothing.
std::size_t displayWidth(std::string_view s);
// Remove ANSI escape sequences.
std::string stripAnsi(std::string_view s);
// Pad with spaces on the right (left-aligned field, "%-16s") up to a display width.
std::string padRight(std::string_view s, std::size_t width);
// Pad with spaces on the left (right-aligned field) up to a display width.
std::string padLeft(std::string_view s, std::size_t width);


}  // namespace vdft
