// The `stats` command: the account's usage.
#include "cli/account.hpp"
#include "cli/handlers.hpp"
#include "cli/style.hpp"
#include "cli/views.hpp"

namespace vdft::cli {

// Fetches the account's usage and prints it, with the client obtained anew on each render. Live
// mode repeats this through watchLoop, with five seconds handed to resolveInterval; otherwise it
// runs once after a blank line.
Status renderStatsOnce() {
  auto client = getClient();
  if (!client) return fail(client.error());
  auto stats = (*client)->GetStats();
  if (!stats) return fail(stats.error());
  printCentered(titleStyle.Render("Veldrift usage"));
  out() << "\n";
  for (const auto& l : statsLines(*stats)) printCentered(l);
  out() << "\n";
  return {};
}

Status runStats2(const Args& args) {
  // Checked before anything else, signed in or not, live or not.
  auto interval = resolveInterval(args, std::chrono::seconds(5), "stats");
  if (!interval) return fail(interval.error());
  if (liveEnabled(args)) return watchLoop(*interval, renderStatsOnce);
  out() << "\n";
  return renderStatsOnce();
}

}  // namespace vdft::cli
