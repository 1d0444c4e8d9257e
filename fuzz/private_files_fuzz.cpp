// Identity, manifest and service-response decoding must reject or accept any bytes without
// crashing, and an accepted identity must survive its own canonical rewrite. The input is
// expanded (fuzz_input.hpp), so documents can nest thousands of levels deep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "private/bundle.hpp"
#include "private/identity_store.hpp"
#include "fuzz_input.hpp"
#include "private/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string expanded = vdft::fuzz::expand(data, size, 1u << 20);
  std::string_view in = expanded;
  if (auto id = vdft::privnet::decodeIdentity(in)) {
    auto again = vdft::privnet::decodeIdentity(vdft::privnet::canonicalIdentity(id->devices));
    if (!again || again->devices != id->devices) std::abort();
  }
  if (auto m = vdft::privnet::parseManifest(in)) (void)vdft::privnet::ManifestPayload(*m);
  if (auto r = vdft::privnet::decodeResponse(in)) (void)vdft::privnet::encodeResponse(*r);
  (void)vdft::privnet::decodeBase64(in);
  return 0;
}
