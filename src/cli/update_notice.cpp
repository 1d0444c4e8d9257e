// The update notice shown after commands (and after `vdft version`).
#include "cli/command.hpp"

namespace vdft::cli {

// Deliberately does nothing yet: the release check, its rate limit ("last_update_check")
// and the notice text arrive with the update command. Execute already calls it at the
// right places, so that work only fills in this body.
void checkAndNotifyUpdate() {}

}  // namespace vdft::cli
