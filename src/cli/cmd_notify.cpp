// The `notify` command: the notification settings and a test message.
#include "cli/handlers.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "config/settings.hpp"
#include "notify/notify.hpp"

namespace vdft::cli {

Status runNotify(const Args& args) {
  std::ostream& o = out();
  if (!args.empty() && args[0] == "test") {
    o << "\n";
    printCentered(dimStyle.Render("Sending test notification\xe2\x80\xa6"));
    notify::TestResult r = notify::Test();
    if (r.ok) {
      printCentered(okStyle.Render("\xe2\x9c\x93 ") + textStyle.Render(terminalLines(r.report)));
      o << "\n";
      return {};
    }
    printCentered(errStyle.Render("\xe2\x9c\x97 ") + textStyle.Render(terminalLines(r.report)));
    o << "\n";
    return fail(Error("test notification failed: " + r.report));
  }
  const config::Settings s = config::LoadSettings();
  o << "\n";
  printCentered(titleStyle.Render("Notifications"));
  o << "\n";
  printCentered(dimStyle.Render("desktop  ") + (s.Notify ? okStyle.Render("on") : dimStyle.Render("off")));
  printCentered(dimStyle.Render("webhook  ") +
                textStyle.Render(s.NotifyWebhook.empty() ? "\xe2\x80\x94" : terminalText(s.NotifyWebhook)));
  o << "\n";
  printCentered(dimStyle.Render("Test with ") + accentStyle.Render("vdft notify test"));
  o << "\n";
  return {};
}

}  // namespace vdft::cli
