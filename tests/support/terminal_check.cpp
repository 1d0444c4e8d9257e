#include "support/terminal_check.hpp"

#include <fmt/format.h>

namespace vdft::test {

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (the ranges of Unicode's table of
// well-formed byte sequences), or 0.
std::size_t wellFormedLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  const unsigned b = at(0);
  if (b < 0x80) return 1;
  if (in(b, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b, 0xE0, 0xEF)) {
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b, 0xF0, 0xF4)) {
    const unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

::testing::AssertionResult inertOnTerminal(std::string_view s, bool lines) {
  auto failure = [&](std::string_view what, std::size_t at) {
    return ::testing::AssertionFailure() << fmt::format("{} 0x{:02x} at byte {} in ", what,
                                                        static_cast<unsigned char>(s[at]), at)
                                         << ::testing::PrintToString(std::string(s));
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = wellFormedLength(s, i);
    if (len == 0) return failure("malformed byte", i);
    const auto b = static_cast<unsigned char>(s[i]);
    const bool c0 = b < 0x20 && !(lines && b == '\n');
    const bool c1 = b == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;  // U+0080..U+009F
    if (c0 || b == 0x7F) return failure("control", i);
    if (c1) return failure("C1 control", i);
    i += len;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vdft::test
