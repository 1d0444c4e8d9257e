#include "private/availability.hpp"

#include <fmt/format.h>

#include "private/bundle.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::privnet {

BundleKind bundleKindFromText(std::string_view text) {
  if (text == "release") return BundleKind::release;
  if (text == "development") return BundleKind::development;
  return BundleKind::none;
}

BundleKind buildBundleKind() { return bundleKindFromText(build::kPrivateBundle); }

Availability privateAvailability(BundleKind kind, bool allowDevelopment) {
  Availability a;
  const std::string missing =
      "Private Networks is unavailable in this build of vdft: it carries no signed release of the private-network "
      "service; Private Networks is available in the signed Windows releases";
  switch (kind) {
    case BundleKind::release:
      a.available = true;
      break;
    case BundleKind::development:
      if (allowDevelopment) {
        a.available = a.development = true;
      } else {
        a.why = missing + " (this development build can install its development stand-in, which changes no network "
                          "settings, with --allow-development-build)";
      }
      break;
    case BundleKind::none:
      a.why = missing;
      break;
  }
  return a;
}

Availability releaseAvailability(std::string_view manifestText, std::string_view thisOs) {
  Availability a;
  auto m = parseManifest(manifestText);
  if (!m) {
    a.why = "Private Networks is unavailable: the private-network service release in this build cannot be read";
  } else if (m->os != thisOs) {
    a.why = fmt::format(
        "Private Networks is unavailable on this system: the private-network service release in this build is for "
        "{}; Private Networks is available there",
        m->os);
  } else {
    a.available = true;
  }
  return a;
}

Availability privateAvailability(bool allowDevelopment) {
  BundleKind kind = buildBundleKind();
  if (kind == BundleKind::release) {
    for (const auto& member : embeddedBundle()) {
      if (member.name == kManifestFile) return releaseAvailability(member.bytes, kBundleOs);
    }
  }
  return privateAvailability(kind, allowDevelopment);
}

}  // namespace vdft::privnet
