// The `dashboard` command (and `vdft` without arguments).
#include "cli/dashboard.hpp"
#include "cli/handlers.hpp"
#include "cli/views.hpp"

namespace vdft::cli {

// A full-screen page only makes sense on a console; redirected output gets the status view.
Status runDashboard(const Args& args) {
  if (!isStdoutTTY()) return runStatus(args);
  return runDashboardREPL();
}

}  // namespace vdft::cli
