// The `stats` command.
#include "cli/handlers.hpp"

namespace vdft::cli {

// Its behaviour is built with its own issue; until then it says so instead of pretending.
Status runStats2(const Args& args) { return fail(notImplemented("stats")); }

}  // namespace vdft::cli
