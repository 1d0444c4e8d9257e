// Outside text on its way to a person's terminal or log. Names, statuses, codes, addresses,
// versions, log lines and error messages come from the service, the daemon or another
// program; whatever shows them to a person passes them through these functions, so that no
// such text can move the cursor, set the window title, clear the screen, change colours or
// forge a line of its own, and what is measured and cut is what is shown. JSON output and
// stored data keep the exact text.
#pragma once

#include <string>
#include <string_view>

namespace vdft {

// Stands for every character that cannot be shown as itself: U+FFFD REPLACEMENT CHARACTER,
// one column wide, visibly not part of the text.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// One line of outside text: every C0 control (tab and line feed included), DEL, every C1
// control (U+0080 to U+009F) and every byte that is not part of well-formed UTF-8 (a stray
// or truncated sequence, an overlong form, a surrogate) becomes U+FFFD; the rest is kept.
std::string terminalText(std::string_view text);

// Outside text whose line breaks are its format (error messages, reports): as terminalText,
// except that a line feed stays a line feed and a carriage return just before one is
// dropped.
std::string terminalLines(std::string_view text);

}  // namespace vdft
