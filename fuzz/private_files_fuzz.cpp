// Identity, manifest and service-response decoding must reject or accept any bytes without
// crashing, and an accepted identity must survive its own canonical rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "private/bundle.hpp"
#include "private/identity_store.hpp"
#include "private/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto id = vdft::privnet::decodeIdentity(in)) {
    auto again = vdft::privnet::decodeIdentity(vdft::privnet::canonicalIdentity(id->devices));
    if (!again || again->devices != id->devices) std::abort();
  }
  if (auto m = vdft::privnet::parseManifest(in)) (void)vdft::privnet::ManifestPayload(*m);
  if (auto r = vdft::privnet::decodeResponse(in)) (void)vdft::privnet::encodeResponse(*r);
  (void)vdft::privnet::decodeBase64(in);
  return 0;
}
