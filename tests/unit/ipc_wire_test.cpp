// The IPC wire below the server: the byte-at-a-time JSON scanner that refuses a request at its
// first bad byte (or its first bracket too deep), and the reader that splits values.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ipc/wire.hpp"

namespace vdft::ipc {
namespace {

TEST(IpcWire, ScannerRejectsAtTheFirstBadByteAndAcceptsValidValues) {
  struct Case {
    std::string text;
    int badAt;  // index of the first refused byte, -1 when the text is a complete value
  };
  for (const auto& tc : std::vector<Case>{
           {R"({"a":[1,-2.5e+3,true,false,null,"x\u00e9\n"],"b":{}})", -1},
           {"[]", -1},
           {"\"s\"", -1},
           {"{not", 1},
           {"{\"a\"1", 4},
           {"[1,]", 3},
           {"[01]", 2},
           {"[1.]", 3},
           {"[-]", 2},
           {"[1e]", 3},
           {"{\"a\":1,}", 7},
           {"[\"\\q\"]", 3},
           {"[\"\\u12g4\"]", 6},
           {"[\"a\tb\"]", 3},
           {"nul!", 3},
           {"{\"a\":1]", 6},
           {"[1}", 2},
       }) {
    JsonScanner sc;
    int bad = -1;
    bool done = false;
    for (std::size_t i = 0; i < tc.text.size(); ++i) {
      auto step = sc.feed(tc.text[i]);
      if (step == JsonScanner::Step::invalid) {
        bad = static_cast<int>(i);
        break;
      }
      if (step == JsonScanner::Step::done) {
        done = i + 1 == tc.text.size();
        break;
      }
    }
    EXPECT_EQ(bad, tc.badAt) << tc.text;
    if (tc.badAt < 0) {
      EXPECT_TRUE(done) << tc.text;
    }
  }
  // A top-level number ends at the byte after it, or at the end of input.
  JsonScanner num;
  for (char c : std::string("-12.5e3")) ASSERT_EQ(num.feed(c), JsonScanner::Step::more);
  EXPECT_EQ(num.finish(), JsonScanner::Step::done);
  num.reset();
  ASSERT_EQ(num.feed('7'), JsonScanner::Step::more);
  EXPECT_EQ(num.feed(' '), JsonScanner::Step::doneBefore);
}

// Nesting: the bracket that opens level kMaxJsonDepth + 1 is refused as it arrives, in arrays
// and objects alike; brackets inside strings do not count.
TEST(IpcWire, ScannerRefusesTheLevelPastTheNestingLimit) {
  for (const std::string& open : {std::string("["), std::string("{\"k\":"), std::string("[\"[[\",")}) {
    JsonScanner deep;
    for (std::size_t level = 1; level <= kMaxJsonDepth; ++level) {
      for (char c : open) ASSERT_EQ(deep.feed(c), JsonScanner::Step::more) << open << " level " << level;
    }
    EXPECT_EQ(deep.feed(open[0]), JsonScanner::Step::tooDeep) << open;
  }
}

TEST(IpcWire, ScannerReportsTheWatchedTopLevelMemberOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  for (const auto& tc : std::vector<Case>{
           {R"({"cmd":"x","token":"abc","args":{"token":"inner"}})", {"abc"}},
           {R"({"args":{"token":"inner"},"tokens":"no","token":5})", {}},
           {R"({"a":["token","zz"],"token":"t1"})", {"t1"}},
           {R"({"tok\u0065n":"escaped name"})", {}},
       }) {
    JsonScanner sc;
    std::vector<std::string> got;
    sc.watchMember("token", [&](std::string_view v) { got.emplace_back(v); });
    JsonScanner::Step step = JsonScanner::Step::more;
    for (char c : tc.text) {
      step = sc.feed(c);
      ASSERT_NE(step, JsonScanner::Step::invalid) << tc.text;
    }
    EXPECT_EQ(step, JsonScanner::Step::done) << tc.text;
    EXPECT_EQ(got, tc.want) << tc.text;
  }
}

TEST(IpcWire, ReaderSplitsConsecutiveValues) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  ASSERT_TRUE(writeAll(a.get(), "{\"a\":\"}\\\"{\"}\n[1,[2]] \"s\\\"\" 42\ntrue{\"b\":1}"));
  a.reset();
  JsonValueReader r(b.get());
  std::vector<std::string> got;
  for (;;) {
    auto v = r.next();
    if (!v) {
      EXPECT_TRUE(v.error().is("eof"));
      break;
    }
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":\"}\\\"{\"}", "[1,[2]]", "\"s\\\"\"", "42", "true", "{\"b\":1}"}));
}

}  // namespace
}  // namespace vdft::ipc
