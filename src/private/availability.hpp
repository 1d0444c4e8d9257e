// Whether this build can offer Private Networks at all. Only a build that carries a signed
// release of the private-network service (and the key to verify it) offers it for real; a
// "dev" build carries the project's development stand-in instead, which changes no network
// settings and is installed only when the user asks for it by name; any other build
// carries nothing.
#pragma once

#include <string>
#include <string_view>

namespace vdft::privnet {

enum class BundleKind { release, development, none };

// The kind of bundle the build embedded ("release", "development" or "none").
BundleKind bundleKindFromText(std::string_view text);
BundleKind buildBundleKind();

struct Availability {
  bool available = false;
  bool development = false;  // what runs is the development stand-in
  std::string why;           // when not available: the one message the user sees
};

// `allowDevelopment` is the user's explicit --allow-development-build.
Availability privateAvailability(BundleKind kind, bool allowDevelopment);
// A release is built for one system: unavailable where the embedded manifest names another
// (or cannot be read).
Availability releaseAvailability(std::string_view manifestText, std::string_view thisOs);
// This build, with its embedded bundle, on this system.
Availability privateAvailability(bool allowDevelopment);

// What the development stand-in says in every answer, and the CLI once per command.
inline constexpr std::string_view kDevelopmentNotice =
    "development stand-in: this is not the Private Networks service and it changes no network settings";

}  // namespace vdft::privnet
