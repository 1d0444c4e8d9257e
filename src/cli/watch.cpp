// The live-view loop of ps and stats and how their arguments choose it.
#include <memory>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>

#include "base/format.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/typed_number.hpp"
#include "cli/views.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"

namespace vdft::cli {

bool isStdoutTTY() { return platform::isConsole(STDOUT_FILENO); }

bool liveEnabled(const Args& args) {
  for (const auto& a : args)
    if (a == "--once" || a == "-1" || a == "--no-watch") return false;
  return isStdoutTTY();
}

Result<std::chrono::seconds> resolveInterval(const Args& args, std::chrono::seconds def, std::string_view command) {
  // A positive number sets the interval; a day at most, so that the ticker's arithmetic
  // stays far from its limits. Other words, zero and negative numbers leave the default.
  auto interval = [&](const std::string& word) -> Result<std::optional<std::chrono::seconds>> {
    auto n = typedNumber(word);
    if (!n || n->value < 1) return std::nullopt;
    if (!inRange(*n, 1, kMaxIntervalSeconds)) {
      return fail(fmt::format("refresh interval {} is out of range (1 to {} seconds); usage: vdft {} [<secs>] "
                              "[--watch|-w <secs>] [--once|-1|--no-watch]",
                              word, kMaxIntervalSeconds, command));
    }
    return std::chrono::seconds(n->value);
  };
  // The first interval found counts; every number is checked, also those after it.
  std::optional<std::chrono::seconds> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-w" || args[i] == "--watch") {
      if (i + 1 < args.size()) {
        auto v = interval(args[i + 1]);
        if (!v) return fail(v.error());
        if (*v && !found) found = *v;
      }
      continue;
    }
    auto v = interval(args[i]);
    if (!v) return fail(v.error());
    if (*v && !found) found = *v;
  }
  return found.value_or(def);
}

Status watchLoop(std::chrono::milliseconds interval, const std::function<Status()>& render, WatchHooks hooks) {
  Signal ownStop;
  Signal& stop = hooks.stop != nullptr ? *hooks.stop : ownStop;
  std::unique_ptr<platform::InterruptWatch> watch;
  if (hooks.stop == nullptr) watch = std::make_unique<platform::InterruptWatch>(ownStop);

  std::ostream& o = out();
  // Restores the screen on every way out, an exception included.
  struct Restore {
    std::ostream& o;
    ~Restore() { o << "\x1b[?25h\x1b[?1049l" << std::flush; }
  } restore{o};
  o << "\x1b[?1049h\x1b[?25l" << std::flush;

  const std::string footer =
      dimStyle.Render(fmt::format("↻ live · every {} · Ctrl+C to exit",
                                  goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(interval))));
  auto next = std::chrono::steady_clock::now();
  while (!stop.fired()) {
    o << "\x1b[H\x1b[2J";
    if (auto st = render(); !st) return st;
    printCentered(footer);
    o << std::flush;
    // A ticker: the next frame is due one interval after the previous one was due.
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (stop.waitFor(next - now)) break;
  }
  return {};
}

}  // namespace vdft::cli
