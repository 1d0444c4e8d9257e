// Any service answer must decode to a record or a clear error, never crash; a tunnel list
// that decodes must survive re-encoding unchanged, and time stamps must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/remote_command.hpp"
#include "api/time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vdft;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto list = api::decodeTunnelList(text)) {
    for (const auto& t : list->Tunnels) {
      auto again = api::decodeTunnel(Json::parse(jsonCompact(api::encodeTunnel(t))));
      if (!again || again->ID != t.ID || again->LocalPort != t.LocalPort || again->RemotePort != t.RemotePort ||
          again->ExtraPorts.size() != t.ExtraPorts.size() || again->ConfigEpoch != t.ConfigEpoch) {
        std::abort();
      }
    }
  }
  (void)api::decodeHeartbeat(text);
  (void)api::decodeStatsResponse(text);
  (void)api::decodeTunnelEndpoint(text);
  (void)api::decodeWorkspaceList(text);
  if (auto j = parseJson(text)) (void)api::decodeRemoteCommand(*j);

  if (auto t = api::parseRFC3339(text)) {
    if (api::parseRFC3339(api::formatRFC3339UTC(*t)) != t) std::abort();
  }
  return 0;
}
