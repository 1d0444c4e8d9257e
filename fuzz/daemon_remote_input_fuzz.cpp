// What the service and the disk hand the remote-command code: the remembered-results file
// (never crashes; what decodes survives a re-encode unchanged) and a command payload's
// expected leases (never crashes; a failed or absent check carries no leases). The input is
// expanded (fuzz_input.hpp), so documents can nest thousands of levels deep; a payload is
// parsed as the service client parses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/remote_command.hpp"
#include "daemon/lease.hpp"
#include "daemon/remote.hpp"
#include "fuzz_input.hpp"

using namespace vdft;
using namespace vdft::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string expanded = fuzz::expand(data, size, 1u << 20);
  std::string_view text = expanded;

  if (auto table = decodeRememberedResults(text)) {
    auto again = decodeRememberedResults(encodeRememberedResults(*table));
    if (!again || again->size() != table->size()) std::abort();
    for (const auto& [id, r] : *table) {
      auto it = again->find(id);
      if (it == again->end()) std::abort();
      const auto& b = it->second;
      if (b.at != r.at || b.status != r.status || b.acknowledged != r.acknowledged || b.result != r.result) {
        std::abort();
      }
    }
  }

  api::RemoteCommand cmd;
  auto payload = parseJson(text);
  if (!payload) return 0;
  cmd.Payload = std::move(*payload);
  ExpectedLeases got = expectedLeases(&cmd);
  if ((!got.check || got.err) && !got.leases.empty()) std::abort();
  if (got.err && !got.check) std::abort();
  for (const auto& [id, gen] : got.leases) {
    if (id.empty() || gen < 1) std::abort();
  }
  return 0;
}
