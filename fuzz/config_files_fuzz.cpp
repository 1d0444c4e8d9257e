// Decoding the user-editable state files must never crash, and whatever it accepts must
// survive a write and a re-read unchanged. The input is expanded (fuzz_input.hpp), so files
// can nest thousands of levels deep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string expanded = vdft::fuzz::expand(data, size, 1u << 20);
  std::string_view text = expanded;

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
