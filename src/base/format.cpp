#include "base/format.hpp"

#include <utf8proc.h>

#include <array>

namespace vdft {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space print as themselves.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

const char* kHex = "0123456789abcdef";

// Skips one ANSI escape sequence starting at s[i] (an ESC); returns false when s[i] is not one.
bool skipEscape(std::string_view s, std::size_t& i) {
  if (s[i] != '\x1b' || i + 1 >= s.size()) return false;
  char kind = s[i + 1];
  if (kind == '[') {  // CSI: parameters then one final byte in 0x40..0x7e
    std::size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    i = j < s.size() ? j + 1 : s.size();
    return true;
  }
  if (kind == ']') {  // OSC: up to BEL or ESC backslash
    std::size_t j = i + 2;
    while (j < s.size() && s[j] != '\a' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
    i = j >= s.size() ? s.size() : (s[j] == '\a' ? j + 1 : j + 2);
    return true;
  }
  i += 2;
  return true;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool valid = true;
    char32_t r = decodeUtf8(s, i, &valid);
    if (!valid) {
      unsigned char b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (r < U' ' || r == 0x7f) {
      out += "\\x";
      out += kHex[(r >> 4) & 15];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

namespace {
// Writes the fraction of v/10^prec, omitting trailing zeros and the point when all zero.
std::string fracPart(std::uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}
}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fracPart(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracPart(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::size_t displayWidth(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (skipEscape(s, i)) continue;
    char32_t r = decodeUtf8(s, i);
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

std::string stripAnsi(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (skipEscape(s, i)) continue;
    out += s[i++];
  }
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::size_t w = displayWidth(s);
  std::string out(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string padLeft(std::string_view s, std::size_t width) {
  std::size_t w = displayWidth(s);
  std::string out;
  if (w < width) out.append(width - w, ' ');
  out += s;
  return out;
}

}  // namespace vdft
