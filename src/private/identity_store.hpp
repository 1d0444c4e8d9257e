// The device's enrollment in its private networks ("identity.json" in the installation
// directory). Losing it forces the user to authorize the device again, so it is written
// atomically with a backup first, and unreadable data is set aside, never overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vdft::privnet {

struct Enrollment {
  std::string privateKey;
  std::string publicKey;
  std::string authorization;           // left out when empty
  std::string transportAuthorization;  // left out when empty
  bool desired = false;
  std::uint64_t revision = 0;
  std::int64_t observedAt = 0;
  bool operator==(const Enrollment&) const = default;
};

struct DeviceIdentity {
  std::string id;
  std::string machine;
  std::string credential;
  std::string workspace;
  std::map<std::string, Enrollment> networks;
  bool operator==(const DeviceIdentity&) const = default;
};

// Workspace key ("personal" or a team UUID) to device.
using Devices = std::map<std::string, DeviceIdentity>;

inline constexpr const char* kIdentityFile = "identity.json";

struct DecodedIdentity {
  Devices devices;
  std::string normalized;  // the text after encoding repair and trimming
};

// Accepts UTF-16 (either byte order, with or without a byte-order mark), a UTF-8 byte-order
// mark and surrounding white space; checks the structure the service relies on.
Result<DecodedIdentity> decodeIdentity(std::string_view bytes);
// The canonical form: two-space indented JSON, no trailing newline.
std::string canonicalIdentity(const Devices& devices);

// Temporary ".identity-*.tmp" beside the target, mode 0600, flushed, then moved over it.
Status writeIdentityFile(const std::string& path, std::string_view bytes);
Status saveIdentity(const std::string& dir, const Devices& devices);
// Sets unreadable data aside as "identity.corrupt-*.json"; returns its path.
Result<std::string> preserveIdentity(const std::string& dir, std::string_view bytes);
// Backup and interrupted writes, newest first; unexaminable paths last.
Result<std::vector<std::string>> identityRecoveryFiles(const std::string& dir);

struct LoadedIdentity {
  Devices devices;
  bool recovered = false;
  bool lost = false;
  std::string preservedPath;
};
struct LoadIdentityError {
  Error error;
  LoadedIdentity partial;  // what had been determined when the error happened
};
std::expected<LoadedIdentity, LoadIdentityError> loadIdentity(const std::string& dir);

// The text announceIdentityRecovery prints ("" when there is nothing to say).
std::string identityRecoveryMessage(bool recovered, bool lost, const std::string& preservedPath);
void announceIdentityRecovery(bool recovered, bool lost, const std::string& preservedPath);

Status purgeIdentityFiles(const std::string& dir);

}  // namespace vdft::privnet
