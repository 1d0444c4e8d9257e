// The `status` command.
#include "cli/handlers.hpp"
#include "cli/layout.hpp"

namespace vdft::cli {

// Prints the brand, then the account panel if credentials load, or the logged-out dashboard.
Status runStatus(const Args& args) {
  printBrand();
  out() << "\n";
  if (auto c = config::Load()) printAccountPanel(*c, std::nullopt);
  else printLoggedOutDashboard();
  return {};
}

}  // namespace vdft::cli
