// Lets a small fuzz input stand for what outside peers can send: large declared sizes, deep
// nesting and long bodies. Inputs are expanded before they reach a parser, so the size and
// depth limits are reached by a few bytes a mutator can find (see fuzz/README.md):
//   FE n1 n0 L u1..uL  the L bytes u repeated n1*256+n0 times (L 1..255)
//   FD b7..b0          the 64-bit number b (big-endian) in upper-case hexadecimal
//   FC b7..b0          the same number in decimal
//   FB k               2^64 - 1 - k (k one byte) in upper-case hexadecimal, and
//   FA k               in decimal: sizes at the top of the range, where additions wrap
// Every other byte, and a directive cut short by the end of the input, stands for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vdft::fuzz {

inline constexpr std::uint8_t kRepeat = 0xFE;
inline constexpr std::uint8_t kHex = 0xFD;
inline constexpr std::uint8_t kDecimal = 0xFC;
inline constexpr std::uint8_t kHexFromTop = 0xFB;
inline constexpr std::uint8_t kDecimalFromTop = 0xFA;

inline std::uint64_t readU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline std::string toHex(std::uint64_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// The expanded text, at most `cap` bytes (the rest is dropped).
inline std::string expand(const std::uint8_t* data, std::size_t size, std::size_t cap) {
  std::string out;
  std::size_t i = 0;
  while (i < size && out.size() < cap) {
    std::uint8_t c = data[i];
    std::size_t left = size - i;
    if (c == kRepeat && left >= 5 && data[i + 3] >= 1 && left >= 4u + data[i + 3]) {
      std::size_t count = (std::size_t{data[i + 1]} << 8) | data[i + 2];
      std::string_view unit(reinterpret_cast<const char*>(data + i + 4), data[i + 3]);
      for (std::size_t k = 0; k < count && out.size() < cap; ++k) out.append(unit);
      i += 4 + unit.size();
    } else if ((c == kHex || c == kDecimal) && left >= 9) {
      std::uint64_t v = readU64(data + i + 1);
      out += c == kHex ? toHex(v) : std::to_string(v);
      i += 9;
    } else if ((c == kHexFromTop || c == kDecimalFromTop) && left >= 2) {
      std::uint64_t v = ~std::uint64_t{data[i + 1]};
      out += c == kHexFromTop ? toHex(v) : std::to_string(v);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

// Takes leading bytes of an input as parameters (zero once it runs out).
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace vdft::fuzz
