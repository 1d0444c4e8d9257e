// This device's identity as the service sees it: device ID, device name, platform string.
#pragma once

#include <string>

namespace vdft::config {

// A new random version-4 UUID, 36 lower-case characters.
std::string GenerateDeviceID();
// The device ID of the saved login, else a new one (not saved here; login saves it).
std::string GetOrCreateDeviceID();
// The host name; "Unknown" when it cannot be read.
std::string DeviceName();
// OS display name, a space, architecture name: "Linux amd64", "Windows amd64".
std::string PlatformInfo();

}  // namespace vdft::config
