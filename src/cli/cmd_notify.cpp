// The `notify` command.
#include "cli/handlers.hpp"

namespace vdft::cli {

// Its behaviour is built with its own issue; until then it says so instead of pretending.
Status runNotify(const Args& args) { return fail(notImplemented("notify")); }

}  // namespace vdft::cli
