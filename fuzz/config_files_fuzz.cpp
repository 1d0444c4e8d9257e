// Decoding the user-editable state files must never crash, and whatever it accepts must
// survive a write and a re-read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/credentials.hpp"
#include "config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  vdft::config::Settings s = vdft::config::DecodeSettingsOver(text, vdft::config::Settings{});
  vdft::config::Settings again =
      vdft::config::DecodeSettingsOver(vdft::config::EncodeSettings(s), vdft::config::Settings{});
  if (!(again == s)) std::abort();

  if (auto c = vdft::config::DecodeCredentials(text)) {
    auto back = vdft::config::DecodeCredentials(vdft::config::EncodeCredentials(*c));
    if (!back || !(*back == *c)) std::abort();
  }
  return 0;
}
