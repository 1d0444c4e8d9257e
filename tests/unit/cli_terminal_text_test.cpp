// What outside text becomes on its way to a terminal: controls, C1, broken UTF-8, and the
// cuts made after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "cli/terminal_text.hpp"
#include "support/terminal_check.hpp"

namespace vdft::cli {
namespace {

const std::string R(kReplacementChar);

TEST(TerminalText, EveryC0ControlAndDelBecomesTheReplacement) {
  for (int c = 0; c < 0x20; ++c) {
    const std::string in = std::string("a") + static_cast<char>(c) + "b";
    SCOPED_TRACE(c);
    EXPECT_EQ(terminalText(in), "a" + R + "b");
    // Where lines are the format only the line feed survives; a lone CR would rewrite the line.
    EXPECT_EQ(terminalLines(in), c == '\n' ? std::string("a\nb") : "a" + R + "b");
  }
  EXPECT_EQ(terminalText("a\x7f" "b"), "a" + R + "b");
  EXPECT_EQ(terminalLines("a\x7f" "b"), "a" + R + "b");
}

TEST(TerminalText, Table) {
  struct Case {
    std::string name, in, text, lines;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "Minecraft 1.20 (EU)", "Minecraft 1.20 (EU)", "Minecraft 1.20 (EU)"},
      {"multi-byte kept", "\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x8E\xAE \xC3\xA9", "\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x8E\xAE \xC3\xA9",
       "\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x8E\xAE \xC3\xA9"},
      {"replacement itself kept", "a\xEF\xBF\xBD" "b", "a" + R + "b", "a" + R + "b"},
      // The name from the report: sets the title (OSC ... BEL), then clears the screen (CSI 2J).
      {"title and clear", "Evil\x1b]0;PWNED\x07\x1b[2J", "Evil" + R + "]0;PWNED" + R + R + "[2J",
       "Evil" + R + "]0;PWNED" + R + R + "[2J"},
      {"colour", "\x1b[31mred\x1b[0m", R + "[31mred" + R + "[0m", R + "[31mred" + R + "[0m"},
      {"OSC 8 link with ST", "\x1b]8;;http://x\x1b\\go", R + "]8;;http://x" + R + "\\go", R + "]8;;http://x" + R + "\\go"},
      {"tab", "a\tb", "a" + R + "b", "a" + R + "b"},
      {"CR LF", "one\r\ntwo", "one" + R + R + "two", "one\ntwo"},
      {"lone CR", "safe\rEVIL", "safe" + R + "EVIL", "safe" + R + "EVIL"},
      {"CR CR LF", "a\r\r\nb", "a" + R + R + R + "b", "a" + R + "\nb"},
      {"trailing CR", "a\r", "a" + R, "a" + R},
      // C1 controls as UTF-8 (U+0080 to U+009F) are one replacement each; U+00A0 is text.
      {"C1 CSI", "x\xC2\x9B" "2Jy", "x" + R + "2Jy", "x" + R + "2Jy"},
      {"C1 first and last", "\xC2\x80\xC2\x9F", R + R, R + R},
      {"C1 OSC and ST", "\xC2\x9D" "0;t\xC2\x9C", R + "0;t" + R, R + "0;t" + R},
      {"NBSP is text", "a\xC2\xA0" "b", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      // Raw C1 bytes are not UTF-8 at all.
      {"raw C1 byte", "a\x9B" "2J", "a" + R + "2J", "a" + R + "2J"},
      // Broken UTF-8: one replacement per byte that starts no well-formed character.
      {"lone continuation", "a\x80" "b", "a" + R + "b", "a" + R + "b"},
      {"truncated at end", "ab\xE2\x82", "ab" + R + R, "ab" + R + R},
      {"truncated before ascii", "\xF0\x9F\x8E" "x", R + R + R + "x", R + R + R + "x"},
      {"truncated before ESC", "\xE2\x1b[2J", R + R + "[2J", R + R + "[2J"},
      {"overlong slash", "\xC0\xAF", R + R, R + R},
      {"overlong ESC", "\xC0\x9B", R + R, R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R, R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R, R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},
      {"FF and FE", "\xFF\xFE", R + R, R + R},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalText(c.in), c.text) << c.name;
    EXPECT_EQ(terminalLines(c.in), c.lines) << c.name;
  }
}

// Every one- and two-byte input, and each of them between text: what comes out is inert,
// and passing it through again changes nothing.
TEST(TerminalText, NoShortInputSurvivesAsAControl) {
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) inputs.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  for (const auto& in : inputs) {
    for (const std::string& s : {in, "x" + in + "\xE2\x82", "\xF0\x9F" + in + "y"}) {
      const std::string t = terminalText(s), l = terminalLines(s);
      ASSERT_TRUE(test::inertOnTerminal(t, false));
      ASSERT_TRUE(test::inertOnTerminal(l, true));
      ASSERT_EQ(terminalText(t), t) << ::testing::PrintToString(s);
      ASSERT_EQ(terminalLines(l), l) << ::testing::PrintToString(s);
    }
  }
}

// A name that tries to drive the terminal, made safe and then cut at every byte limit the
// views use: never malformed, never past the limit, never a control.
TEST(TerminalText, SafeTextCutAtEveryLimit) {
  const std::string raw = "\xE6\x97\xA5\x1b]0;\xF0\x9F\x8E\xAE\x07\xC2\x9B\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  const std::string safe = terminalText(raw);
  EXPECT_EQ(safe, "\xE6\x97\xA5" + R + "]0;\xF0\x9F\x8E\xAE" + R + R + "\xE2\x82\xAC\xF0\x9F\x98\x80" + R + R);
  for (std::size_t n = 0; n <= safe.size(); ++n) {
    const std::string cut = cutBytes(safe, n);
    SCOPED_TRACE(n);
    EXPECT_LE(cut.size(), n);
    EXPECT_TRUE(test::inertOnTerminal(cut, false));
    EXPECT_EQ(safe.compare(0, cut.size(), cut), 0);
  }
}

// JSON for standard output: DEL and every C1 control become \u escapes, so the text decodes to
// the very same string; everything else is the encoder's output byte for byte.
TEST(TerminalJson, EscapesDelAndC1AndDecodesToTheSameText) {
  std::string controls = "a\x7f";
  for (int c = 0x80; c <= 0x9F; ++c) controls += std::string("\xC2") + static_cast<char>(c);
  controls += "b";
  OrderedJson doc = OrderedJson::object();
  doc["name"] = controls;
  doc["key\xC2\x9B"] = "\x1b[2J\xC2\x9B" "2J";  // a member name is outside text too
  doc["list"] = OrderedJson::array({"\xC2\x85", 7, "plain"});
  const std::string encoded = jsonIndent(doc);
  EXPECT_FALSE(test::inertOnTerminal(encoded));  // the encoder itself writes them as they are
  const std::string shown = terminalJson(encoded);
  EXPECT_TRUE(test::inertOnTerminal(shown)) << shown;
  EXPECT_EQ(OrderedJson::parse(shown), doc);
  EXPECT_NE(shown.find(R"("name": "a\u007f\u0080\u0081)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(\u009e\u009fb")"), std::string::npos) << shown;

  // Text without DEL or C1 is left exactly as encoded: NBSP and the rest of Latin-1, other
  // scripts, emoji, and the encoder's own escapes.
  OrderedJson plain = OrderedJson::object();
  plain["t"] = "\xC2\xA0\xC2\xA9\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xAE <&> \xE2\x80\xA8 \x1b\t\"\\ \xC3\x82\xC2\xBF";
  EXPECT_EQ(terminalJson(jsonIndent(plain)), jsonIndent(plain));
  EXPECT_EQ(terminalJson(""), "");
}

}  // namespace
}  // namespace vdft::cli
