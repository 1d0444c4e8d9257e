#include "cli/layout.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/terminal_text.hpp"
#include "platform/terminal.hpp"

namespace vdft::cli {

namespace {

std::atomic<int> gWidthOverride{0};

// A whole decimal number (optionally signed), or nullopt.
std::optional<long> parseInt(std::string_view s) {
  long v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

}  // namespace

void setTermWidthOverride(int columns) { gWidthOverride.store(columns, std::memory_order_relaxed); }

int widthFromModeConOutput(std::string_view listing) {
  std::vector<long> numbers;
  for (const std::string& raw : split(listing, "\n")) {
    std::string line = trim(raw);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (auto v = parseInt(trim(std::string_view(line).substr(colon + 1))); v && *v > 0) numbers.push_back(*v);
  }
  if (numbers.size() < 2 || numbers[1] < 40) return 0;
  return static_cast<int>(numbers[1]);
}

int getWidthFromModeCon() {
  // Asked once per process: with output redirected every centred line comes here, and a
  // listing without a usable width would otherwise start the command for each of them.
  static const int width = widthFromModeConOutput(platform::consoleModeListing());
  return width;
}

int getTermWidth() {
  if (int o = gWidthOverride.load(std::memory_order_relaxed); o > 0) return o;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (int w = platform::consoleWidth(fd); w > 0) return w;
  }
  if (const char* cols = std::getenv("COLUMNS")) {
    if (auto v = parseInt(cols); v && *v >= 60 && *v <= 100000) return static_cast<int>(*v);
  }
  int w = getWidthFromModeCon();
  return w < 1 ? 100 : w;
}

void printCentered(std::string_view text) {
  std::vector<std::string> lines = split(text, "\n");
  std::size_t block = 0;
  for (const auto& l : lines) block = std::max(block, displayWidth(l));
  int indent = (getTermWidth() - static_cast<int>(block)) / 2;
  std::string pad(indent > 0 ? static_cast<std::size_t>(indent) : 0, ' ');
  std::ostream& o = out();
  for (const auto& l : lines) o << pad << l << "\n";
}

std::string contentMargin() {
  int m = (getTermWidth() - kContentWidth) / 2;
  return std::string(m > 0 ? static_cast<std::size_t>(m) : 0, ' ');
}

std::string styledPad(std::string_view text, std::size_t width) {
  std::string s(text);
  std::size_t w = displayWidth(text);
  if (w < width) s.append(width - w, ' ');
  return s;
}

std::string fitWidth(std::string_view text, std::size_t width) {
  if (displayWidth(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    decodeUtf8(text, i);
    if (i <= start) i = start + 1;  // never stall on a malformed byte
    std::string next = out + std::string(text.substr(start, i - start));
    if (displayWidth(next) + 1 > width) break;  // one column stays for the ellipsis
    out = std::move(next);
  }
  return out + "…";
}

std::string fitCell(std::string_view plain, std::size_t width, const Style& style) {
  return styledPad(style.Render(fitWidth(terminalText(plain), width > 1 ? width - 1 : 0)), width);
}

}  // namespace vdft::cli
