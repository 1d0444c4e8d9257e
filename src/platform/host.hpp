// Facts about the machine and the user that the rest of the program asks the OS for.
#pragma once

#include <cstddef>
#include <string>

namespace vdft::platform {

// The user's home directory: $HOME, else the password database (on Windows %USERPROFILE%,
// else %HOMEDRIVE%%HOMEPATH%); "" when none knows.
std::string homeDir();
// The machine's host name; "" when it cannot be read.
std::string hostName();
// Display name of the operating system this build targets ("Windows", "Linux", "macOS").
std::string osDisplayName();
// Processor architecture of this build in the service's naming ("amd64", "arm64", "386").
std::string archName();
// Fill `buf` from the OS's cryptographically secure random source. Never returns short:
// a machine without a working random source cannot produce identities or tokens safely.
void secureRandom(void* buf, std::size_t n);
// Whether the file or directory `path` (not followed when a link) belongs to the user running
// this process. On Windows, whose temporary directory is the user's own, whether it exists.
bool ownedByCurrentUser(const std::string& path);

}  // namespace vdft::platform
