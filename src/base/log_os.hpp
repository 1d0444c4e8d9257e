// The few system calls the process log's rotation needs, with one spelling on every
// platform (the descriptor numbers are the C runtime's on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vdft::os {

// Whether the descriptor writes to the regular file at `path`: the same file of the same
// volume (device).
bool writesToFile(int fd, const std::string& path);
// The size of the file behind the descriptor; 0 when it cannot be told.
std::uintmax_t fileSizeOf(int fd);
// Lines carry their own line ends: the descriptor must not add a CR (Windows).
void writeBinary(int fd);
// Writes all `n` bytes; false when the descriptor refuses.
bool writeWhole(int fd, const char* p, std::size_t n);
// Standard error, and standard output too when `stdoutToo`, append to the file at `path` from
// now on (opened with append access, created with mode 0600 when missing); false when it
// cannot be opened, and the streams stay as they were.
bool appendStandardStreamsTo(const std::string& path, bool stdoutToo);

}  // namespace vdft::os
