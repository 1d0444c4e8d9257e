// The `target` command.
#include "cli/handlers.hpp"

namespace vdft::cli {

// Its behaviour is built with its own issue; until then it says so instead of pretending.
Status runTarget(const Args& args) { return fail(notImplemented("target")); }

}  // namespace vdft::cli
