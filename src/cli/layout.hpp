// Terminal layout shared by the front-end views: terminal width, centring, the 84-column
// content block and padding by display width.
#pragma once

#include <string>
#include <string_view>

namespace vdft::cli {

inline constexpr int kContentWidth = 84;

// Console width of standard output, else of standard error; else COLUMNS when it is an
// integer of at least 60; else the console mode listing; 100 when nothing is known.
int getTermWidth();
// The columns reported by the console mode command ("mode con"), remembered once found;
// 0 when unavailable (always on systems without that command).
int getWidthFromModeCon();
// The columns in a console mode listing: the second "name: number" value when there are
// at least two and it is at least 40; otherwise 0.
int widthFromModeConOutput(std::string_view listing);
// Tests fix the width; 0 restores detection.
void setTermWidthOverride(int columns);

// Prints each line of `text` indented so the block sits centred in the terminal.
void printCentered(std::string_view text);
// Spaces that centre an 84-column block; "" when the terminal is narrower.
std::string contentMargin();
// `text` followed by spaces up to `width` display columns (escape sequences count zero).
std::string styledPad(std::string_view text, std::size_t width);

}  // namespace vdft::cli
