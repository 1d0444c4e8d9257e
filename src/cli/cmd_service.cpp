// The `service` command: autostart of the daemon at boot/login.
#include "autostart/autostart.hpp"
#include "base/strings.hpp"
#include "cli/handlers.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "config/endpoints.hpp"
#include "config/settings.hpp"

namespace vdft::cli {

namespace {

Status serviceStatus() {
  auto st = autostart::QueryStatus();
  if (!st) return fail(st.error());
  std::ostream& o = out();
  o << "\n";
  if (!st->installed) {
    printCentered(dimStyle.Render("\xe2\x97\x8b Autostart disabled"));
  } else if (st->running) {
    printCentered(okStyle.Render("\xe2\x97\x8f Autostart enabled"));
  } else {
    printCentered(warnStyle.Render("\xe2\x97\x8f Autostart enabled \xc2\xb7 daemon offline"));
  }
  if (!st->description.empty()) printCentered(dimStyle.Render(terminalLines(st->description)));
  if (!st->bootNote.empty())
    printCentered((st->bootStart.value_or(true) ? dimStyle : warnStyle).Render(terminalLines(st->bootNote)));
  const config::Settings s = config::LoadSettings();
  std::string boot = dimStyle.Render("boot tunnels: ");
  if (s.BootAll) {
    boot += textStyle.Render("all enabled tunnels");
  } else if (!s.BootTunnels.empty()) {
    boot += textStyle.Render("[" + terminalText(join(s.BootTunnels, " ")) + "]");
  } else {
    boot += warnStyle.Render("none set") +
            dimStyle.Render(" \xe2\x80\x94 use 'vdft connect --save' or 'vdft config set boot-all on'");
  }
  printCentered(boot);
  o << "\n";
  return {};
}

// Keeps the auto_start setting in step with the task; a failure here changes nothing the
// user relies on, so it is not reported.
void rememberAutoStart(bool on) {
  config::Settings s = config::LoadSettings();
  if (s.AutoStart == on) return;
  s.AutoStart = on;
  (void)config::SaveSettings(s);
}

}  // namespace

Status runService(const Args& args) {
  if (config::IsContainer())
    return fail(
        "service management is unavailable in a container; use a Docker restart policy such as 'restart: "
        "unless-stopped'");
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub == "status") return serviceStatus();
  if (sub == "enable" || sub == "install" || sub == "on") {
    bool leftInPlace = false;
    if (auto s = autostart::Install(&leftInPlace); !s) {
      // The setting follows what the failed attempt left: a unit the user had before stays
      // (and so does "on"), anything else means autostart is not in place. Asked of the
      // attempt itself: without a user bus systemctl cannot see the unit that is still there.
      rememberAutoStart(leftInPlace);
      return fail(Error::wrap("could not enable autostart", s.error()));
    }
    rememberAutoStart(true);
    // Only claim boot start where the system gives it; the status below says how to get it.
    auto st = autostart::QueryStatus();
    const bool atBoot = !st || st->bootStart.value_or(true);
    out() << "\n";
    printCentered(okStyle.Render("\xe2\x9c\x93 Autostart enabled"));
    printCentered(dimStyle.Render(atBoot ? "The daemon starts now, restarts after failures, and starts again on boot/login."
                                         : "The daemon starts now, restarts after failures, and starts again at login."));
    out() << "\n";
    return serviceStatus();
  }
  if (sub == "disable" || sub == "uninstall" || sub == "off") {
    if (auto s = autostart::Uninstall(); !s) return fail(Error::wrap("could not disable autostart", s.error()));
    rememberAutoStart(false);
    out() << "\n";
    printCentered(warnStyle.Render("Autostart disabled"));
    out() << "\n";
    return {};
  }
  return fail("unknown service subcommand: " + sub + " (try enable, disable, status)");
}

}  // namespace vdft::cli
