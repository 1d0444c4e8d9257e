#include <algorithm>

#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/style.hpp"

namespace vdft::cli {

std::string commandSummary(const Command& c) {
  std::string s = trim(c.Short);
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return trim(s);
}

std::vector<helpEntry> commandHelpEntries() {
  std::vector<helpEntry> entries;
  for (const Command& c : commands()) {
    std::string label = c.Name;
    if (!c.Aliases.empty()) label += " (" + join(c.Aliases, ", ") + ")";
    entries.push_back({std::move(label), commandSummary(c)});
  }
  entries.push_back({"help (-h, --help)", "List commands or explain one command in detail"});
  entries.push_back({"version (-v, --version)", "Show the installed vdft version"});
  std::sort(entries.begin(), entries.end(), [](const helpEntry& a, const helpEntry& b) { return a.label < b.label; });
  return entries;
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const Command& c : commands()) names.push_back(c.Name);
  names.push_back("help");
  names.push_back("version");
  std::sort(names.begin(), names.end());
  return names;
}

void printUsage() {
  std::ostream& o = out();
  o << "\n";
  o << titleStyle.Render("Veldrift CLI") << dimStyle.Render(" v" + Version()) << "\n";
  o << "\n";
  o << "Usage:\n";
  o << "  vdft                         Open the dashboard\n";
  o << "  vdft <command> [arguments]   Run a command\n";
  o << "  vdft help <command>          Show detailed command help\n";
  o << "  vdft <command> --help        Same detailed help\n";
  o << "\n";
  o << titleStyle.Render("Commands:") << "\n";
  auto entries = commandHelpEntries();
  std::size_t width = 0;
  for (const auto& e : entries) width = std::max(width, e.label.size());
  for (const auto& e : entries) {
    o << "  " << accentStyle.Render(e.label) << std::string(width - e.label.size(), ' ') << "  "
      << dimStyle.Render(e.summary) << "\n";
  }
  o << "\n";
  o << "Run " << accentStyle.Render("vdft help <command>") << " for usage, flags, examples, and aliases.\n";
  o.flush();
}

Status printHelpFor(std::string_view word) {
  std::string w = toLower(trim(word));
  if (const Command* c = lookupCommand(w)) {
    printCommandHelp(*c);
    return {};
  }
  for (const char* builtin : {"help", "-h", "--help", "version", "-v", "--version"}) {
    if (w == builtin) {
      printBuiltinHelp(w);
      return {};
    }
  }
  return fail(Error("unknown command: " + w + "\nRun 'vdft help' to list every command."));
}

void printCommandHelp(const Command& c) {
  std::ostream& o = out();
  o << "\n";
  o << titleStyle.Render("vdft " + c.Name) << "\n";
  if (!c.Aliases.empty()) o << dimStyle.Render("Aliases: " + join(c.Aliases, ", ")) << "\n";
  o << "\n";
  o << trim(c.Short) << "\n";
  o << "\n";
  o.flush();
}

void printBuiltinHelp(std::string_view word) {
  std::string w = toLower(word);
  w.erase(0, w.find_first_not_of('-') == std::string::npos ? w.size() : w.find_first_not_of('-'));
  std::ostream& o = out();
  o << "\n";
  if (w == "v" || w == "version") {
    o << titleStyle.Render("vdft version") << "\n";
    o << dimStyle.Render("Aliases: -v, --version") << "\n";
    o << "\n";
    o << "Show the installed vdft version.\n";
    o << "\nUsage:\n  vdft version\n";
  } else {
    o << titleStyle.Render("vdft help") << "\n";
    o << dimStyle.Render("Aliases: -h, --help") << "\n";
    o << "\n";
    o << "List every command or show detailed help for one command.\n";
    o << "\nUsage:\n  vdft help\n  vdft help <command>\n  vdft <command> --help\n";
  }
  o << "\n";
  o.flush();
}

}  // namespace vdft::cli
