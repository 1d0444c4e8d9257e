// Quoting rules of the Windows helpers that run on every platform.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "private/tool.hpp"
#include "support/temp_dir.hpp"

namespace vdft {
namespace {

// PowerShell ends a single-quoted string at ' and at U+2018..U+201B; each must come out doubled
// so that the literal neither ends early nor lets the rest of the text run as script.
TEST(PowerShellLiteral, DoublesEveryQuoteCharacter) {
  const std::string lsq = "\xE2\x80\x98", rsq = "\xE2\x80\x99", low = "\xE2\x80\x9A", rev = "\xE2\x80\x9B";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"C:\\Users\\O'Neil", "'C:\\Users\\O''Neil'"},
      {"C:\\Users\\O" + rsq + "Neil\\vdft.exe", "'C:\\Users\\O" + rsq + rsq + "Neil\\vdft.exe'"},
      {lsq + low + rev, "'" + lsq + lsq + low + low + rev + rev + "'"},
      {"x" + rsq + "; Remove-Item C:\\ -Recurse; " + rsq, "'x" + rsq + rsq + "; Remove-Item C:\\ -Recurse; " + rsq + rsq + "'"},
      // Neighbours that are not quotes stay single: U+2017, U+201C (a double quote), U+2014.
      {"\xE2\x80\x97\xE2\x80\x9C\xE2\x80\x94", "'\xE2\x80\x97\xE2\x80\x9C\xE2\x80\x94'"},
      // A truncated sequence at the end is copied as it is.
      {"a\xE2\x80", "'a\xE2\x80'"},
      {"caf\xC3\xA9 it's", "'caf\xC3\xA9 it''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(privnet::psLiteral(c.in), c.want) << c.in;
}

// Unique temporary names: the placeholder is replaced, the rest of the pattern kept, and two
// calls never return the same name.
TEST(TempNames, ReplacePlaceholderAndNeverCollide) {
  test::TempDir tmp;
  std::string d1 = joinPath(tmp.path(), "bundle-XXXXXX"), d2 = d1;
  ASSERT_TRUE(os::makeTempDir(d1));
  ASSERT_TRUE(os::makeTempDir(d2));
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d1.rfind(joinPath(tmp.path(), "bundle-"), 0), 0u);
  EXPECT_EQ(d1.find("XXXXXX"), std::string::npos);
  bool exists = false;
  EXPECT_TRUE(os::isDirectory(d1, exists));

  std::string f = joinPath(tmp.path(), ".state-XXXXXX.tmp");
  int fd = os::makeTempFile(f, 4);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(f.ends_with(".tmp"));
  EXPECT_EQ(f.find("XXXXXX"), std::string::npos);
  EXPECT_TRUE(fileExists(f));
  ::close(fd);

  std::string noPlaceholder = joinPath(tmp.path(), "fixed");
  EXPECT_FALSE(os::makeTempDir(noPlaceholder));
}

}  // namespace
}  // namespace vdft
