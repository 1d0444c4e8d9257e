#include "cli/manpage.hpp"

#include <algorithm>
#include <vector>

#include "base/strings.hpp"
#include "cli/command.hpp"

namespace vdft::cli {

std::string roffEscape(std::string_view line) {
  std::string out;
  // A line starting with "." or "'" would be read as a request.
  if (!line.empty() && (line.front() == '.' || line.front() == '\'')) out += "\\&";
  for (char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";  // a real minus: options and commands stay copy-pasteable
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The help text's lines after the summary, without the blank lines around them.
std::vector<std::string> bodyLines(const std::string& help) {
  std::vector<std::string> lines = split(trim(help), "\n");
  if (!lines.empty()) lines.erase(lines.begin());
  while (!lines.empty() && trim(lines.front()).empty()) lines.erase(lines.begin());
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::string manPage(std::string_view version, std::string_view date) {
  std::string m;
  m += ".TH VDFT 1 \"" + std::string(date) + "\" \"vdft " + roffEscape(version) + "\" \"User Commands\"\n";
  m += ".SH NAME\n";
  m += "vdft \\- command\\-line client and background daemon of Veldrift tunnels\n";
  m += ".SH SYNOPSIS\n";
  m += ".B vdft\n.br\n";
  m += ".B vdft\n.I command\n.RI [ arguments ]\n.br\n";
  m += ".B vdft help\n.I command\n";
  m += ".SH DESCRIPTION\n";
  m += roffEscape("vdft makes local TCP and UDP services reachable from the internet through Veldrift "
                  "relay nodes. Run without a command it opens the interactive dashboard; the tunnels "
                  "themselves run in a background daemon that the commands start on demand.") +
       "\n";
  m += ".SH COMMANDS\n";

  std::vector<const Command*> sorted;
  for (const Command& c : commands()) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->Name < b->Name; });
  for (const Command* c : sorted) {
    m += ".SS " + roffEscape(c->Name) + "\n";
    m += roffEscape(commandSummary(*c)) + "\n";
    if (!c->Aliases.empty()) m += ".br\nAliases: " + roffEscape(join(c->Aliases, ", ")) + "\n";
    auto body = bodyLines(c->Short);
    if (body.empty()) continue;
    // Help texts are laid out in columns: keep them as written.
    m += ".PP\n.nf\n";
    for (const auto& line : body) m += (trim(line).empty() ? std::string() : roffEscape(line)) + "\n";
    m += ".fi\n";
  }
  m += ".SS help\nList every command or show detailed help for one command.\n.br\nAliases: \\-h, \\-\\-help\n";
  m += ".SS version\nShow the installed vdft version.\n.br\nAliases: \\-v, \\-\\-version\n";

  m += ".SH ENVIRONMENT\n";
  const std::pair<const char*, const char*> env[] = {
      {"NO_COLOR", "Switches off the colours of the logo and the update notice."},
      {"VDFT_CONTAINER", "Set to a true value inside a container: service management and self-update are off."},
      {"COLUMNS", "Terminal width used for layout when it cannot be read from the terminal."},
  };
  for (const auto& [name, text] : env) m += ".TP\n.B " + roffEscape(name) + "\n" + roffEscape(text) + "\n";
  m += ".SH FILES\n";
  m += ".TP\n.I ~/.veldrift/\n" +
       roffEscape("Configuration directory: credentials, settings (config.json), daemon state and daemon.log.") +
       "\n";
  m += ".SH SEE ALSO\n";
  m += roffEscape("vdft help <command> shows the same help texts in the terminal.") + "\n";
  return m;
}

}  // namespace vdft::cli
