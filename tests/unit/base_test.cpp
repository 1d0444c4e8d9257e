#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/signal.hpp"
#include "base/strings.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace vdft {
namespace {

TEST(Error, WrapKeepsCauseTestable) {
  Error root("connection refused", "dial", std::string("payload"));
  Error wrapped = Error::wrap("connect to node 127.0.0.2", root);
  EXPECT_EQ(wrapped.message(), "connect to node 127.0.0.2: connection refused");
  EXPECT_TRUE(wrapped.is("dial"));
  EXPECT_FALSE(wrapped.is("tls"));
  ASSERT_NE(wrapped.find<std::string>(), nullptr);
  EXPECT_EQ(*wrapped.find<std::string>(), "payload");
  EXPECT_EQ(wrapped.find<int>(), nullptr);
}

TEST(Format, GoQuote) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"maybe", "\"maybe\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"tab\there\n", "\"tab\\there\\n\""},
           {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
           {"\xc2\xa0", "\"\\u00a0\""},
           {"\xff", "\"\\xff\""},
           {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
       }) {
    EXPECT_EQ(goQuote(c.in), c.want) << c.in;
  }
}

TEST(Format, GoDuration) {
  struct Case { std::chrono::nanoseconds d; std::string want; };
  for (const auto& c : std::vector<Case>{
           {0ns, "0s"}, {1ns, "1ns"}, {1500ns, "1.5\xc2\xb5s"}, {245ms, "245ms"}, {1200ms, "1.2s"},
           {65s, "1m5s"}, {3600s, "1h0m0s"}, {3723s + 500ms, "1h2m3.5s"}, {-2s, "-2s"}, {60s, "1m0s"},
       }) {
    EXPECT_EQ(goDuration(c.d), c.want);
  }
}

TEST(Format, DisplayWidthAndPadding) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("\x1b[38;2;1;2;3mabc\x1b[0m"), 3u);
  EXPECT_EQ(displayWidth("\xe4\xbd\xa0\xe5\xa5\xbd"), 4u);  // two wide characters
  EXPECT_EQ(displayWidth("e\xcc\x81"), 1u);                 // combining accent
  EXPECT_EQ(padRight("\xe4\xbd\xa0", 4), "\xe4\xbd\xa0  ");
  EXPECT_EQ(padLeft("ab", 4), "  ab");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
}

TEST(Json, MatchesServiceEncoder) {
  OrderedJson v;
  v["token"] = "a<b>&c";
  v["list"] = nlohmann::ordered_json::array();
  v["map"] = nlohmann::ordered_json::object();
  v["n"] = 3;
  v["f"] = 80.5;
  v["tiny"] = 1e-7;
  v["nested"] = {{"x", true}, {"y", nullptr}};
  EXPECT_EQ(jsonIndent(v),
            "{\n  \"token\": \"a\\u003cb\\u003e\\u0026c\",\n  \"list\": [],\n  \"map\": {},\n  \"n\": 3,\n"
            "  \"f\": 80.5,\n  \"tiny\": 1e-7,\n  \"nested\": {\n    \"x\": true,\n    \"y\": null\n  }\n}");
  EXPECT_EQ(jsonCompact(v),
            "{\"token\":\"a\\u003cb\\u003e\\u0026c\",\"list\":[],\"map\":{},\"n\":3,\"f\":80.5,\"tiny\":1e-7,"
            "\"nested\":{\"x\":true,\"y\":null}}");
  Json sorted = {{"b", 1}, {"a", std::vector<int>{1, 2}}};
  EXPECT_EQ(jsonIndent(sorted), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
}

TEST(Json, TolerantMembers) {
  auto j = parseJson(R"({"s": 5, "b": true, "list": null, "m": {"k": "v"}, "i": 1e3})");
  ASSERT_TRUE(j);
  std::string s = "keep";
  EXPECT_FALSE(readMember(*j, "s", s));
  EXPECT_EQ(s, "keep");
  bool b = false;
  EXPECT_TRUE(readMember(*j, "b", b));
  EXPECT_TRUE(b);
  std::vector<std::string> list{"x"};
  EXPECT_TRUE(readMember(*j, "list", list));
  EXPECT_TRUE(list.empty());
  std::int64_t i = 0;
  EXPECT_TRUE(readMember(*j, "i", i));
  EXPECT_EQ(i, 1000);
  EXPECT_FALSE(parseJson("{not json"));
}

TEST(Json, IntegerMembersOutsideTheSignedRangeAreRefused) {
  struct Case {
    const char* value;
    bool ok;
    std::int64_t want;
  };
  for (const Case& tc : {Case{"9223372036854775807", true, INT64_MAX}, Case{"-9223372036854775808", true, INT64_MIN},
                         Case{"9223372036854775808", false, 0}, Case{"18446744073709551615", false, 0},
                         Case{"-9223372036854775809", false, 0}, Case{"1e30", false, 0},
                         Case{"123456789012345678901234567890", false, 0}}) {
    SCOPED_TRACE(tc.value);
    auto j = parseJson(std::string("{\"n\":") + tc.value + "}");
    ASSERT_TRUE(j);
    std::int64_t n = 7;
    EXPECT_EQ(readMember(*j, "n", n), tc.ok);
    EXPECT_EQ(n, tc.ok ? tc.want : 7);  // a refused value leaves the field alone
    int small = 7;  // every value of the table is beyond a 32-bit field too
    EXPECT_FALSE(readMember(*j, "n", small));
    EXPECT_EQ(small, 7);
  }
}

std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(Json, NestingIsBoundedBeforeParsing) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  const std::size_t max = kMaxJsonDepth;
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(max), true},
      {"arrays one past the limit", nested(max + 1), false},
      {"objects at the limit", [&] {
         std::string s;
         for (std::size_t i = 0; i < max; ++i) s += "{\"a\":";
         s += "1";
         for (std::size_t i = 0; i < max; ++i) s += "}";
         return s;
       }(),
       true},
      {"objects one past the limit", [&] {
         std::string s;
         for (std::size_t i = 0; i < max + 1; ++i) s += "{\"a\":";
         s += "1";
         for (std::size_t i = 0; i < max + 1; ++i) s += "}";
         return s;
       }(),
       false},
      {"siblings each at the limit", "[" + nested(max - 1) + "," + nested(max - 1) + "]", true},
      {"40,000 levels", nested(40000), false},
      // Brackets inside strings are text, escaped quotes do not end a string.
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"deep after a string with an escaped backslash", "[\"\\\\\"," + nested(max) + "]", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(jsonDepthWithin(tc.text, max), tc.ok);
    auto j = parseJson(tc.text);
    EXPECT_EQ(j.has_value(), tc.ok) << (j ? "" : j.error().message());
    auto o = parseOrderedJson(tc.text);
    EXPECT_EQ(o.has_value(), tc.ok);
    if (!tc.ok && !j) {
      EXPECT_TRUE(j.error().is("json"));
      EXPECT_EQ(j.error().message(), "invalid JSON: nesting deeper than 64 levels");
    }
  }
}

TEST(File, AtomicWriteWithBackupAndMode) {
  test::TempDir dir;
  std::string path = dir.path() + "/state.json";
  ASSERT_TRUE(writeFileAtomic(path, "one", 0600));
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600, {.backup = true, .sync = true}));
  EXPECT_EQ(*readFile(path), "two");
  EXPECT_EQ(*readFile(path + ".bak"), "one");
  EXPECT_FALSE(fileExists(path + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A rewrite narrows the mode of an existing, more open file.
  ASSERT_TRUE(writeFile(dir.path() + "/c.json", "x", 0644));
  ASSERT_TRUE(writeFile(dir.path() + "/c.json", "y", 0600));
  ASSERT_EQ(::stat((dir.path() + "/c.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = readFile(dir.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is("not_found"));
  ASSERT_TRUE(mkdirAll(dir.path() + "/a/b/c", 0700));
  EXPECT_TRUE(fileExists(dir.path() + "/a/b/c"));
}

TEST(File, PathPartsAndRename) {
  struct Case {
    std::string path, dir, base;
  } cases[] = {{"/a/b/c.json", "/a/b", "c.json"}, {"c.json", ".", "c.json"}, {"/c", "/", "c"}, {"a/", "a", ""}};
  for (auto& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(joinPath("a/", "b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  test::TempDir dir;
  std::string a = dir.path() + "/a", b = dir.path() + "/b";
  ASSERT_TRUE(writeFile(a, "new", 0600));
  ASSERT_TRUE(writeFile(b, "old", 0600));
  ASSERT_TRUE(renameFile(a, b)) << "replaces an existing file";
  EXPECT_EQ(*readFile(b), "new");
  EXPECT_FALSE(fileExists(a));
  auto missing = renameFile(a, b);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is("not_found")) << missing.error().message();
  EXPECT_TRUE(syncDirectory(dir.path()));
}

TEST(Utf8, DecodesStrictlyOneCodePointAtATime) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t used;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong '/'
      {"\xE0\x80\xAF", 0xFFFD, 1, false},     // overlong, three bytes
      {"\xED\xA0\x80", 0xFFFD, 1, false},     // a surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},              // a lone continuation byte
      {"\xFF", 0xFFFD, 1, false},
  };
  for (auto& c : cases) {
    std::size_t i = 0;
    bool valid = !c.valid;
    EXPECT_EQ(decodeUtf8(c.bytes, i, &valid), c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(i, c.used) << testing::PrintToString(c.bytes);
    EXPECT_EQ(valid, c.valid) << testing::PrintToString(c.bytes);
    if (c.valid) {
      std::string again;
      appendUtf8(again, c.cp);
      EXPECT_EQ(again, c.bytes);
    }
  }
}

// Whether every byte of s belongs to a well-formed UTF-8 character.
bool wellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool valid = false;
    decodeUtf8(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

TEST(Utf8, ByteCutsEndAtTheLastWholeCharacter) {
  // Three- and four-byte characters, so that most limits fall inside one of them.
  const std::string name = "\xE2\x82\xAC\xF0\x9F\x98\x80\xE6\x97\xA5\xF0\x9F\x8E\xAE\xE2\x82\xAC";  // €😀日🎮€
  const std::vector<std::size_t> boundaries = {0, 3, 7, 10, 14, 17};
  for (std::size_t n = 0; n <= name.size() + 1; ++n) {
    std::string cut = cutBytes(name, n);
    SCOPED_TRACE(n);
    EXPECT_LE(cut.size(), n);
    EXPECT_TRUE(wellFormed(cut));
    EXPECT_EQ(name.substr(0, cut.size()), cut);
    // The longest whole-character prefix within the limit, not merely some prefix.
    std::size_t want = 0;
    for (std::size_t b : boundaries)
      if (b <= n) want = b;
    EXPECT_EQ(cut.size(), want);
  }
  // A byte that starts no character is one of its own; the cut never waits for more.
  EXPECT_EQ(cutBytes("ab\xFF" "cd", 3), "ab\xFF");
  EXPECT_EQ(cutBytes("ab\xE2\x82" "cd", 3), "ab\xE2");
  EXPECT_EQ(cutBytes("abc", 8), "abc");
}

TEST(Utf8, CharacterCutsCountCharacters) {
  const std::string name = "\xE2\x82\xAC\xF0\x9F\x98\x80\xE6\x97\xA5";  // €😀日
  EXPECT_EQ(cutChars(name, 0), "");
  EXPECT_EQ(cutChars(name, 1), "\xE2\x82\xAC");
  EXPECT_EQ(cutChars(name, 2), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cutChars(name, 3), name);
  EXPECT_EQ(cutChars(name, 9), name);
  EXPECT_EQ(cutChars("6fc2dc65-1111", 8), "6fc2dc65");
  // A byte that starts no character counts as one, like a character.
  EXPECT_EQ(cutChars("a\xFF" "bc", 2), "a\xFF");
  EXPECT_EQ(cutChars("a\xE2\x82" "bc", 3), "a\xE2\x82");
}

TEST(Signal, FiresOnceAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.waitFor(1ms));
  int calls = 0;
  s.subscribe([&] { ++calls; });
  std::thread t([&] { EXPECT_TRUE(s.fire()); });
  s.wait();
  t.join();
  EXPECT_FALSE(s.fire());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.subscribe([&] { ++calls; }), 0u);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vdft
