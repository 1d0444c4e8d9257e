// The `private` command.
#include "cli/handlers.hpp"

namespace vdft::cli {

// Its behaviour is built with its own issue; until then it says so instead of pretending.
Status runPrivate(const Args& args) { return fail(notImplemented("private")); }

}  // namespace vdft::cli
