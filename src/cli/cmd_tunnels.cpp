// The `tunnels` command: the tunnels configured on the service.
#include <iostream>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/json_output.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::cli {

Status runTunnels(const Args& args) {
  auto client = getClient();
  if (!client) return fail(client.error());
  auto list = (*client)->ListTunnels();
  if (!list) return fail(list.error());
  // The tunnels are the service's; what runs here is the daemon's. A daemon that does not
  // respond leaves that unknown, said as such, and the list is shown all the same.
  auto running = runningSessionsMap();
  const SessionMap sessions = running ? *running : SessionMap{};
  const bool liveUnknown = !running;
  std::string deviceID;
  if (auto c = config::Load()) deviceID = c->DeviceID;
  if (wantsJson(args)) {
    printJson(tunnelsDocument(list->Tunnels, sessions, deviceID, liveUnknown));
    if (liveUnknown) std::cerr << terminalLines(running.error().message()) << "\n";
    return {};
  }
  out() << "\n";
  printBrand();
  out() << "\n";
  if (list->Tunnels.empty()) {
    printCentered(dimStyle.Render("No tunnels found. Create one at " + std::string(build::kWebsite)));
    return {};
  }
  std::vector<std::string> rows{tunnelTableHeader()};
  for (std::size_t i = 0; i < list->Tunnels.size(); ++i)
    rows.push_back(formatTunnelRow(i, sessions, deviceID, list->Tunnels[i], liveUnknown));
  printCentered(renderBox("Your Tunnels", join(rows, "\n"), kContentWidth));
  out() << "\n";
  printCentered(dimStyle.Render(fmt::format("{} tunnel(s)", list->Tunnels.size())));
  if (liveUnknown) printCentered(liveUnknownNote(running.error()));
  return {};
}

}  // namespace vdft::cli
