// The `config` command: list, get and set the user's settings.
#include <algorithm>

#include "base/strings.hpp"
#include "cli/handlers.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "cli/views.hpp"
#include "config/settings.hpp"

namespace vdft::cli {

namespace {

const char* const kDash = "\xe2\x80\x94";  // "—" stands in for an empty value

Status configList() {
  config::Settings s = config::LoadSettings();
  auto rows = config::SettingsList(s);
  std::size_t keyWidth = 0;
  for (const auto& r : rows) keyWidth = std::max(keyWidth, r.Key.size());

  std::ostream& o = out();
  o << "\n";
  printCentered(titleStyle.Render("vdft settings"));
  printCentered(dimStyle.Render(terminalText(config::SettingsPath())));
  o << "\n";
  const std::string margin = contentMargin();
  for (const auto& r : rows) {
    std::string value = r.Value.empty() ? kDash : terminalText(r.Value);
    o << margin << styledPad(accentStyle.Render(r.Key), keyWidth) << "  " << styledPad(textStyle.Render(value), 6)
      << "  " << dimStyle.Render(r.Desc) << "\n";
  }
  o << "\n";
  printCentered(dimStyle.Render("Change with ") + accentStyle.Render("vdft config set <key> <value>"));
  o << "\n";
  return {};
}

}  // namespace

Status runConfig(const Args& args) {
  if (args.empty() || args[0] == "list" || args[0] == "ls") return configList();
  const std::string& sub = args[0];
  if (sub == "get") {
    if (args.size() < 2) return fail(Error("usage: vdft config get <key>"));
    auto value = config::GetSetting(args[1], config::LoadSettings());
    if (!value) return fail(value.error());
    // A form for programs: a pipe or a file gets the exact value; a person at a terminal
    // gets it made safe (boot-tunnels holds the service's tunnel IDs).
    out() << (isStdoutTTY() ? terminalText(*value) : *value) << "\n";
    return {};
  }
  if (sub == "set") {
    if (args.size() < 3) return fail(Error("usage: vdft config set <key> <value>"));
    const std::string& key = args[1];
    std::string value = join(std::vector<std::string>(args.begin() + 2, args.end()), " ");
    auto s = config::SetSetting(key, value);
    if (!s) return fail(s.error());
    std::string stored = config::GetSetting(key, *s).value_or("");
    out() << "\n";
    printCentered(okStyle.Render("\xe2\x9c\x93 ") + textStyle.Render(key) + dimStyle.Render(" = ") +
                  accentStyle.Render(stored.empty() ? kDash : terminalText(stored)));
    // The daemon opens (or closes) the endpoint only as it starts.
    if (const config::SettingKey* k = config::lookupKey(key); k != nullptr && k->Name == "metrics") {
      printCentered(dimStyle.Render("takes effect when the daemon restarts ('vdft daemon restart')"));
    }
    out() << "\n";
    return {};
  }
  return fail(Error("unknown config subcommand: " + sub + " (try get, set, list)"));
}

}  // namespace vdft::cli
