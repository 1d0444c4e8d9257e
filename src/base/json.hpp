// JSON as the service and the state files expect it: the output of the service's own
// encoder (two-space indentation, HTML-safe escaping, shortest float form), plus decoding
// helpers that keep a default when a member is missing or has the wrong type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace vdft {

using Json = nlohmann::json;                // objects with sorted keys (maps)
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order (records)

// Compact form: no spaces, <, > and & escaped as \u003c, \u003e, \u0026.
std::string jsonCompact(const OrderedJson& v);
std::string jsonCompact(const Json& v);
// Indented by two spaces per level; no trailing newline.
std::string jsonIndent(const OrderedJson& v);
std::string jsonIndent(const Json& v);

// The kind of a value as decoding errors name it: "object", "array", "string", "bool", "null"
// or "number".
std::string_view jsonKind(const Json& v);

// Deepest nesting of arrays and objects any document of this program needs is a handful of
// levels; text from outside that nests deeper is refused before it is parsed, so that no
// recursive walk over a parsed value (encoding, copying, comparing) can exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parse text; malformed input, and text nesting deeper than kMaxJsonDepth, gives an error
// (code "json") whose message names the problem. Every parse of text from outside the
// process goes through these.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);
// True when no array or object in `text` is nested deeper than `limit` levels (a top-level
// object is level 1). Brackets inside strings do not count; the text need not be valid.
bool jsonDepthWithin(std::string_view text, std::size_t limit);

// Tolerant member readers: when `key` is present with the right type, store it in `out`
// and return true; a missing key or null leaves `out` alone and returns true; a member of
// the wrong type leaves `out` alone and returns false.
bool readMember(const Json& obj, std::string_view key, std::string& out);
bool readMember(const Json& obj, std::string_view key, bool& out);
bool readMember(const Json& obj, std::string_view key, std::int64_t& out);
bool readMember(const Json& obj, std::string_view key, int& out);
bool readMember(const Json& obj, std::string_view key, double& out);
bool readMember(const Json& obj, std::string_view key, std::vector<std::string>& out);
bool readMember(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);

}  // namespace vdft
