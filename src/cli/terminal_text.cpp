#include "cli/terminal_text.hpp"

#include <fmt/format.h>

namespace vdft::cli {

std::string terminalJson(std::string_view json) {
  // Outside its strings JSON text is ASCII without DEL, and 0xC2 is never a continuation
  // byte: every DEL and every C2 80..9F pair found is a character inside a string.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto b = static_cast<unsigned char>(json[i]);
    if (b == 0x7F) {
      out += "\\u007f";
    } else if (b == 0xC2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(json[i + 1]));
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace vdft::cli
