#include "private/availability.hpp"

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

Availability privateAvailability(bool allowDevelopment) {
  return privateAvailability(buildBundleKind(), allowDevelopment);
}

}  // namespace vdft::privnet
