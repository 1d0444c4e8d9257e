// The `tunnels` command: the tunnels configured on the service.
#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/json_output.hpp"
#include "cli/style.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::cli {

Status runTunnels(const Args& args) {
  auto client = getClient();
  if (!client) return fail(client.error());
  auto list = (*client)->ListTunnels();
  if (!list) return fail(list.error());
  if (wantsJson(args)) {
    std::string deviceID;
    if (auto c = config::Load()) deviceID = c->DeviceID;
    printJson(tunnelsDocument(list->Tunnels, runningSessionsMap(), deviceID));
    return {};
  }
  out() << "\n";
  printBrand();
  out() << "\n";
  if (list->Tunnels.empty()) {
    printCentered(dimStyle.Render("No tunnels found. Create one at " + std::string(build::kWebsite)));
    return {};
  }
  SessionMap sessions = runningSessionsMap();
  std::string deviceID;
  if (auto c = config::Load()) deviceID = c->DeviceID;
  std::vector<std::string> rows{tunnelTableHeader()};
  for (std::size_t i = 0; i < list->Tunnels.size(); ++i)
    rows.push_back(formatTunnelRow(i, sessions, deviceID, list->Tunnels[i]));
  printCentered(renderBox("Your Tunnels", join(rows, "\n"), kContentWidth));
  out() << "\n";
  printCentered(dimStyle.Render(fmt::format("{} tunnel(s)", list->Tunnels.size())));
  return {};
}

}  // namespace vdft::cli
