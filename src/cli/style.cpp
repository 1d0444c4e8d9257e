#include "cli/style.hpp"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/terminal.hpp"

namespace vdft::cli {

namespace {

// -1 undecided, 0 off, 1 on.
std::atomic<int> gColor{-1};

bool detectColor() {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && *noColor != '\0') return false;
  return platform::isConsole(STDOUT_FILENO);
}

}  // namespace

bool colorEnabled() {
  int v = gColor.load(std::memory_order_relaxed);
  if (v < 0) {
    v = detectColor() ? 1 : 0;
    gColor.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

void setColorEnabled(bool on) { gColor.store(on ? 1 : 0, std::memory_order_relaxed); }

std::string Style::Render(std::string_view text) const {
  std::string prefix;
  if (colorEnabled()) {
    if (bold_) prefix += "\x1b[1m";
    if (fg_) prefix += fmt::format("\x1b[38;2;{};{};{}m", fg_->r, fg_->g, fg_->b);
    if (bg_) prefix += fmt::format("\x1b[48;2;{};{};{}m", bg_->r, bg_->g, bg_->b);
  }
  const std::string pad(static_cast<std::size_t>(padX_), ' ');
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!prefix.empty()) {
      out += prefix;
      out += pad;
      out += line;
      out += pad;
      out += "\x1b[0m";
    } else {
      out += pad;
      out += line;
      out += pad;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

const Style brandStyle{Rgb{0xF3, 0x5F, 0x2E}};
const Style textStyle{Rgb{0xE0, 0xE0, 0xE0}};
const Style dimStyle{Rgb{0x6B, 0x72, 0x80}};
const Style okStyle{Rgb{0x2E, 0xCC, 0x71}};
const Style accentStyle{Rgb{0x06, 0xB6, 0xD4}};
const Style borderStyle{Rgb{0x3A, 0x3A, 0x3A}};
const Style errStyle{Rgb{0xEF, 0x44, 0x44}};
const Style warnStyle{Rgb{0xF5, 0x9E, 0x0B}};
const Style remoteStyle{Rgb{0xA8, 0x55, 0xF7}};
const Style titleStyle{Rgb{0xE0, 0xE0, 0xE0}, true};
const Style badgeStyle{Rgb{0x1A, 0x1A, 0x2E}, true, Rgb{0xF3, 0x5F, 0x2E}, 1};
const Style freeBadgeStyle{Rgb{0x6B, 0x72, 0x80}, false, Rgb{0x2A, 0x2A, 0x2A}, 1};

}  // namespace vdft::cli
