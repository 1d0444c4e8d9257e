// The vdft(1) manual page, written in roff from the registered commands' help texts.
#pragma once

#include <string>
#include <string_view>

namespace vdft::cli {

// Text escaped for a roff line: backslashes, minus signs, and a leading control character.
std::string roffEscape(std::string_view line);
// The whole page for the commands registered so far; `date` goes into the title line.
std::string manPage(std::string_view version, std::string_view date);

}  // namespace vdft::cli
