// The manual page: every registered command with its help text, escaped for roff.
#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/manpage.hpp"

namespace vdft::cli {
namespace {

TEST(ManPage, EscapesWhatRoffWouldReadAsMarkup) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"vdft --help", "vdft \\-\\-help"}, Case{".hidden", "\\&.hidden"},
                        Case{"'quoted' word", "\\&'quoted' word"}, Case{"a\\b", "a\\eb"},
                        Case{"  vdft config set <key> <val>", "  vdft config set <key> <val>"}, Case{"", ""}}) {
    EXPECT_EQ(roffEscape(c.in), c.out) << c.in;
  }
}

TEST(ManPage, HoldsEveryCommandsHelpText) {
  registerCommands();
  const std::string page = manPage("1.4.0", "2027-01-01");
  EXPECT_EQ(page.rfind(".TH VDFT 1 \"2027-01-01\" \"vdft 1.4.0\" \"User Commands\"\n", 0), 0u) << page.substr(0, 80);
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.Name);
    EXPECT_NE(page.find("\n.SS " + c.Name + "\n" + roffEscape(commandSummary(c)) + "\n"), std::string::npos);
    if (!c.Aliases.empty()) {
      EXPECT_NE(page.find("Aliases: " + roffEscape(join(c.Aliases, ", "))), std::string::npos);
    }
    // Each help line verbatim (escaped) inside a no-fill block.
    auto lines = split(trim(c.Short), "\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (trim(lines[i]).empty()) continue;
      EXPECT_NE(page.find("\n" + roffEscape(lines[i]) + "\n"), std::string::npos) << lines[i];
    }
  }
  EXPECT_NE(page.find("\n.SS help\n"), std::string::npos);
  EXPECT_NE(page.find("\n.SS version\n"), std::string::npos);
  // No line may start a request by accident: every line is a known request or plain text.
  for (const auto& line : split(page, "\n")) {
    if (line.empty() || line[0] != '.') continue;
    const std::string req = line.substr(0, line.find(' '));
    EXPECT_TRUE(req == ".TH" || req == ".SH" || req == ".SS" || req == ".B" || req == ".I" || req == ".RI" ||
                req == ".br" || req == ".PP" || req == ".nf" || req == ".fi" || req == ".TP")
        << line;
  }
}

}  // namespace
}  // namespace vdft::cli
