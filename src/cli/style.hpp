// The terminal palette shared by every front-end view. Colours are emitted only when
// standard output is a terminal and NO_COLOR is not set; otherwise Render returns the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vdft::cli {

struct Rgb {
  std::uint8_t r, g, b;
};

class Style {
 public:
  constexpr Style() = default;
  constexpr Style(Rgb fg, bool bold = false, std::optional<Rgb> bg = std::nullopt, int padX = 0)
      : fg_(fg), bg_(bg), bold_(bold), padX_(padX) {}

  // The text with this style's colours, line by line; padding columns are added on both
  // sides of every line whether or not colours are on.
  std::string Render(std::string_view text) const;

 private:
  std::optional<Rgb> fg_;
  std::optional<Rgb> bg_;
  bool bold_ = false;
  int padX_ = 0;
};

// Whether Render emits colour: decided once from the terminal and NO_COLOR, or forced.
bool colorEnabled();
void setColorEnabled(bool on);

extern const Style brandStyle;
extern const Style textStyle;
extern const Style dimStyle;
extern const Style okStyle;
extern const Style accentStyle;
extern const Style borderStyle;
extern const Style errStyle;
extern const Style warnStyle;
extern const Style remoteStyle;
extern const Style titleStyle;
extern const Style badgeStyle;
extern const Style freeBadgeStyle;

}  // namespace vdft::cli
