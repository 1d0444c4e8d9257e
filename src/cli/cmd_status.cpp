// The `status` command.
#include "cli/handlers.hpp"
#include "cli/json_output.hpp"
#include "cli/layout.hpp"

namespace vdft::cli {

Status runStatus(const Args& args) {
  if (wantsJson(args)) {
    auto c = config::Load();
    printJson(statusDocument(c ? std::optional<config::Credentials>(*c) : std::nullopt, Version()));
    return {};
  }
  printBrand();
  out() << "\n";
  if (auto c = config::Load()) printAccountPanel(*c, std::nullopt);
  else printLoggedOutDashboard();
  return {};
}

}  // namespace vdft::cli
