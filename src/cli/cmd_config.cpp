// The `config` command.
#include "cli/handlers.hpp"

namespace vdft::cli {

Status runConfig(const Args& args) { return fail(notImplemented("config")); }

}  // namespace vdft::cli
