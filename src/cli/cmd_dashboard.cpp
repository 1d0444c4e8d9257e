// The `dashboard` command.
#include "cli/handlers.hpp"

namespace vdft::cli {

// Its behaviour is built with its own issue; until then it says so instead of pretending.
Status runDashboard(const Args& args) { return fail(notImplemented("dashboard")); }

}  // namespace vdft::cli
