#include "base/json.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/format.hpp"

namespace vdft {

namespace {

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t start = i;
    bool valid = true;
    char32_t r = decodeUtf8(s, i, &valid);
    if (!valid) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {  // not representable in JSON; the encoder we mirror refuses it
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string text(buf, r.ptr);
  if (exp) {  // e-07 -> e-7, as the service's encoder writes it
    auto n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

template <class J>
void encode(std::string& out, const J& v, bool indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: appendFloat(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string: appendString(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        encode(out, item, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        appendString(out, it.key());
        out += indent ? ": " : ":";
        encode(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: out += "null"; break;
  }
}

template <class J>
Result<J> parse(std::string_view text) {
  if (!jsonDepthWithin(text, kMaxJsonDepth)) {
    return fail(Error(fmt::format("invalid JSON: nesting deeper than {} levels", kMaxJsonDepth), "json"));
  }
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(std::string("invalid JSON: ") + e.what(), "json"));
  }
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string jsonCompact(const OrderedJson& v) { std::string out; encode(out, v, false, 0); return out; }
std::string jsonCompact(const Json& v) { std::string out; encode(out, v, false, 0); return out; }
std::string jsonIndent(const OrderedJson& v) { std::string out; encode(out, v, true, 0); return out; }
std::string jsonIndent(const Json& v) { std::string out; encode(out, v, true, 0); return out; }

bool jsonDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<Json> parseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }

bool readMember(const Json& obj, std::string_view key, std::string& out) {
  const Json* m = member(obj, key);
  if (!m) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool readMember(const Json& obj, std::string_view key, bool& out) {
  const Json* m = member(obj, key);
  if (!m) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool readMember(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* m = member(obj, key);
  if (!m) return true;
  // Non-negative numbers are held unsigned: one beyond the signed range is out of range, not
  // a negative number.
  if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (m->is_number_integer()) {
    out = m->get<std::int64_t>();
    return true;
  }
  if (m->is_number_float()) {  // an integral float (1e3) still fits an integer field
    double d = m->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

bool readMember(const Json& obj, std::string_view key, int& out) {
  std::int64_t v = out;
  if (!readMember(obj, key, v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool readMember(const Json& obj, std::string_view key, double& out) {
  const Json* m = member(obj, key);
  if (!m) return true;
  if (!m->is_number()) return false;
  out = m->get<double>();
  return true;
}

bool readMember(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  if (!obj.is_object()) return true;
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_null()) {  // an explicit null clears a list
    out.clear();
    return true;
  }
  if (!it->is_array()) return false;
  std::vector<std::string> values;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return true;
}

bool readMember(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  if (!obj.is_object()) return true;
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_object()) return false;
  std::map<std::string, std::string> values;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_string()) return false;
    values[e.key()] = e.value().get<std::string>();
  }
  out = std::move(values);
  return true;
}

std::string_view jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace vdft
