// This device's identity as the service sees it: device ID, device name, platform string.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::config {

// A new random version-4 UUID, 36 lower-case characters.
std::string GenerateDeviceID();
// The device ID of the saved login, else the one remembered at logout, else a new one (not
// saved here; login saves it).
std::string GetOrCreateDeviceID();
// Keeps the device ID in "device_id" beside the credentials, so that a logout (which removes
// credentials.json) does not make this machine a new device at the next login.
Status RememberDeviceID(std::string_view id);
// Dir()/device_id
std::string DeviceIDPath();
// The host name; "Unknown" when it cannot be read.
std::string DeviceName();
// OS display name, a space, architecture name: "Linux amd64", "Windows amd64".
std::string PlatformInfo();

}  // namespace vdft::config
