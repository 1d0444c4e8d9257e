#include "cli/typed_number.hpp"

#include <charconv>
#include <limits>

namespace vdft::cli {

std::optional<TypedNumber> typedNumber(std::string_view word) {
  const char* b = word.data();
  const char* e = b + word.size();
  if (b != e && *b == '+') {  // from_chars takes a "-" but not a "+"
    ++b;
    if (b != e && *b == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || p != e) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = *b == '-';
    return TypedNumber{negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max(),
                       false};
  }
  if (ec != std::errc()) return std::nullopt;
  return TypedNumber{v, true};
}

}  // namespace vdft::cli
