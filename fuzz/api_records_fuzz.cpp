// Any service answer must decode to a record or a clear error, never crash; a tunnel list
// that decodes must survive re-encoding unchanged, and time stamps must round-trip. The
// input is expanded (fuzz_input.hpp), so answers can nest thousands of levels deep; nothing
// nested deeper than the limit may parse. A tolerant integer written from the input's first
// bytes (any 64-bit pattern, signed or not, bare or quoted) decodes exactly when it is in the
// signed 64-bit range, and then to its own value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/remote_command.hpp"
#include "api/time_text.hpp"
#include "fuzz_input.hpp"

namespace {

void flexIntOracle(const std::uint8_t* data, std::size_t size) {
  using namespace vdft;
  if (size < 9) return;
  const std::uint8_t form = data[0];
  const std::uint64_t magnitude = fuzz::readU64(data + 1);
  const bool negative = (form & 1) != 0;
  std::string digits = std::to_string(magnitude);
  std::string number = (negative ? "-" : "") + digits;
  if ((form & 4) != 0 && !negative) number = "+" + number;  // only a string may carry a plus
  const bool quoted = (form & 2) != 0;
  if (!quoted && number[0] == '+') return;
  std::string json = quoted ? "\"" + number + "\"" : number;
  auto parsed = parseJson(json);
  if (!parsed) return;  // a bare number may be refused by the parser itself
  auto got = api::decodeFlexInt(*parsed);
  const __int128 want = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  const bool inRange = want >= INT64_MIN && want <= INT64_MAX;
  if (got.has_value() != inRange) std::abort();
  if (got && got->value != static_cast<std::int64_t>(want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vdft;
  flexIntOracle(data, size);
  const std::string expanded = fuzz::expand(data, size, 1u << 20);
  std::string_view text = expanded;

  if (parseJson(text) && !jsonDepthWithin(text, kMaxJsonDepth)) std::abort();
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
