// The `attach` command.
#include "cli/handlers.hpp"

namespace vdft::cli {

// Its behaviour is built with its own issue; until then it says so instead of pretending.
Status runAttach(const Args& args) { return fail(notImplemented("attach")); }

}  // namespace vdft::cli
