// Terminal queries at the OS boundary.
#pragma once

namespace vdft::platform {

// Columns of the console behind the file descriptor; 0 when it is not a console.
int consoleWidth(int fd);

}  // namespace vdft::platform
