// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vdft {

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool containsFold(std::string_view haystack, std::string_view needle);
bool equalFold(std::string_view a, std::string_view b);
// Cut s to at most n bytes, never inside a UTF-8 character: the result ends at the last
// whole character that fits, so a cut name is still valid text.
std::string cutBytes(std::string_view s, std::size_t n);
// The first n characters of s (all of s when shorter); a byte that starts no well-formed
// UTF-8 character counts as one.
std::string cutChars(std::string_view s, std::size_t n);

// Decode one UTF-8 code point at s[i]; returns the code point (U+FFFD for an invalid
// byte, an overlong form, a surrogate or a value past U+10FFFF)
// and advances i by the bytes consumed (1 for an invalid byte).
char32_t decodeUtf8(std::string_view s, std::size_t& i, bool* valid = nullptr);
void appendUtf8(std::string& out, char32_t cp);

}  // namespace vdft
