// Whether this process's session has a desktop that can show a notification.
#pragma once

namespace vdft::platform {

// Linux: a graphical session is named in the environment (DISPLAY or WAYLAND_DISPLAY), as an
// ssh login or a headless server has none. Windows: the process's window station is the
// visible, interactive one (not so for services or remote shells without a desktop).
bool hasDesktop();

}  // namespace vdft::platform
