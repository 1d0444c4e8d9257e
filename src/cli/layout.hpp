// Terminal layout shared by the front-end views: terminal width, centring, the 84-column
// content block and padding by display width.
#pragma once

#include <string>
#include <string_view>

#include "cli/style.hpp"

namespace vdft::cli {

inline constexpr int kContentWidth = 84;

// Console width of standard output, else of standard error; else COLUMNS when it is an
// integer of at least 60; else the console mode listing; 100 when nothing is known.
int getTermWidth();
// The columns reported by the console mode command ("mode con"). The command runs once per
// process and its answer, a width or 0, is kept: with output redirected every centred line
// asks, and a listing without a usable width would start the command for each of them. 0
// when unavailable (always on systems without that command).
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
// Plain `text` cut at a character boundary to at most `width` display columns, ending in "…"
// when it was cut; unchanged when it fits.
std::string fitWidth(std::string_view text, std::size_t width);
// A table cell for text that comes from the service or the daemon: made safe for the
// terminal (terminalText), fitted so that at least one blank column separates it from the
// next cell, styled, then padded to `width`.
std::string fitCell(std::string_view plain, std::size_t width, const Style& style);

}  // namespace vdft::cli

#include <functional>
#include <map>
#include <optional>

#include "api/records.hpp"
#include "config/credentials.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

// Running sessions by session ID (the first 8 bytes of the tunnel ID).
using SessionMap = std::map<std::string, ipc::SessionInfo>;

// `content` in a rounded border; `width` is the outer width the block is laid out for
// (the border's inside, padding included, is width - 4, or 6 below 10). A non-empty title
// heads the body. Lines wider than the inside widen the box rather than being cut.
std::string renderBox(std::string_view title, std::string_view content, int width);

// The five-line block-letter logo (each line in brandStyle unless NO_COLOR is set).
std::string renderLogo();
int logoWidth();
// The tagline, indented to sit centred under the logo.
std::string logoTagline();
// Logo, empty line, tagline, centred.
void printBrand();
// The text in brandStyle, or plain when NO_COLOR is set.
std::string primary(std::string_view text);

std::string statusLabel(std::string_view status);
// With `liveUnknown` (the daemon does not respond, so what it runs is not known), a tunnel
// not shown as running elsewhere is "unknown" instead of "idle".
std::string tunnelLiveLabel(const SessionMap& sessions, const std::string& deviceID, const api::Tunnel& t,
                            bool liveUnknown = false);
std::string formatTunnelRow(std::size_t index, const SessionMap& sessions, const std::string& deviceID,
                            const api::Tunnel& t, bool liveUnknown = false);
// The line under a tunnel table whose live column could not be asked of the daemon.
std::string liveUnknownNote(const Error& daemonError);
// Header line and rule of the tunnel table.
std::string tunnelTableHeader();

// The account bar's line: identity, plan badge and version (or the signed-out line).
std::string accountBarLine(const std::optional<config::Credentials>& creds, std::string_view planName);
// The account bar as every view draws it: the line and the 84-column rule, each centred.
void renderAccountBar(const std::optional<config::Credentials>& creds, std::string_view planName);
void printAccountPanel(const config::Credentials& creds, std::optional<std::string> plan);
void printLoggedOutDashboard();

// Reads one line (false at the end of input).
using LineReader = std::function<bool(std::string&)>;
// A reader of standard input.
LineReader stdinLineReader();
void waitForEnter(const LineReader& input);

}  // namespace vdft::cli
