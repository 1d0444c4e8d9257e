// Whole numbers as a user types them: row numbers, refresh intervals, line counts. One
// reading for every command, so that no command wraps a large number into a small one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vdft::cli {

struct TypedNumber {
  std::int64_t value = 0;  // saturated at the 64-bit limits when the number lies beyond them
  bool exact = true;       // false: saturated, the typed number is larger still
};

// `word` read as a decimal whole number: an optional "+" or "-", then digits, nothing else
// (no spaces, no exponent, no fraction). nullopt when it is not written that way.
std::optional<TypedNumber> typedNumber(std::string_view word);

// `n` is exactly a number from `lo` to `hi`.
inline bool inRange(const TypedNumber& n, std::int64_t lo, std::int64_t hi) {
  return n.exact && n.value >= lo && n.value <= hi;
}

}  // namespace vdft::cli
