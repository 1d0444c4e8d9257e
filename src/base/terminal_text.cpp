#include "base/terminal_text.hpp"

#include "base/strings.hpp"

namespace vdft {

namespace {

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

std::string sanitise(std::string_view s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    bool valid = true;
    const char32_t c = decodeUtf8(s, i, &valid);
    if (keepLines && c == '\n') {
      out += '\n';
    } else if (keepLines && c == '\r' && i < s.size() && s[i] == '\n') {
      // CR LF is a line end like LF; the CR alone would send the cursor back over the line.
    } else if (!valid || isControl(c)) {
      out += kReplacementChar;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string terminalText(std::string_view text) { return sanitise(text, false); }

std::string terminalLines(std::string_view text) { return sanitise(text, true); }

}  // namespace vdft
