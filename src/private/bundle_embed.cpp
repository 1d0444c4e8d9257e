// Access to the bundle members that the build links into the vdft executable (a generated
// unit of `.incbin` data, see cmake/private_bundle.cmake). Programs built without it, such
// as the unit tests, see no bundle: the symbols are weak.
#include "private/bundle.hpp"

extern "C" {
#define VDFT_BUNDLE_SYMBOLS(id)                                 \
  extern const char vdft_bundle_##id##_begin[] __attribute__((weak)); \
  extern const char vdft_bundle_##id##_end[] __attribute__((weak));
VDFT_BUNDLE_SYMBOLS(service)
VDFT_BUNDLE_SYMBOLS(manifest)
VDFT_BUNDLE_SYMBOLS(wintun)
VDFT_BUNDLE_SYMBOLS(license)
#undef VDFT_BUNDLE_SYMBOLS
}

namespace vdft::privnet {

#ifndef VDFT_NO_PRIVATE_BUNDLE
namespace {
std::string_view span(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}
}  // namespace
#endif

std::vector<BundleMember> embeddedBundle() {
#ifdef VDFT_NO_PRIVATE_BUNDLE
  return {};
#else
  if (vdft_bundle_service_begin == nullptr || vdft_bundle_license_end == nullptr) return {};
  return {
      {kServiceExe, span(vdft_bundle_service_begin, vdft_bundle_service_end), 0700},
      {kManifestFile, span(vdft_bundle_manifest_begin, vdft_bundle_manifest_end), 0600},
      {kWintunDll, span(vdft_bundle_wintun_begin, vdft_bundle_wintun_end), 0600},
      {kWintunLicense, span(vdft_bundle_license_begin, vdft_bundle_license_end), 0600},
  };
#endif
}

}  // namespace vdft::privnet
