// Outside text on its way to a terminal. Names, statuses, codes, addresses, versions, log
// lines and error messages come from the service, the daemon or another program; every
// human view shows them through these functions, so that no such text can move the
// cursor, set the window title, clear the screen or change colours, and what a view
// measures and cuts is what the terminal shows. JSON output and stored data keep the
// exact text.
#pragma once

#include <string>
#include <string_view>

namespace vdft::cli {

// Stands for every character that cannot be shown as itself: U+FFFD REPLACEMENT CHARACTER,
// one column wide, visibly not part of the text.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// One line of outside text: every C0 control (tab and line feed included), DEL, every C1
// control (U+0080 to U+009F) and every byte that is not part of well-formed UTF-8 (a stray
// or truncated sequence, an overlong form, a surrogate) becomes U+FFFD; the rest is kept.
std::string terminalText(std::string_view text);

// Outside text whose line breaks are its format (error messages, log lines, reports): as
// terminalText, except that a line feed stays a line feed and a carriage return just
// before one is dropped.
std::string terminalLines(std::string_view text);

}  // namespace vdft::cli
