// The live-view loop of ps and stats and how their arguments choose it.
#include <charconv>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>

#include "base/format.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/views.hpp"
#include "platform/interrupt.hpp"

namespace vdft::cli {

namespace {

std::optional<long> positiveInt(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v < 1) return std::nullopt;
  return v;
}

}  // namespace

bool isStdoutTTY() { return ::isatty(STDOUT_FILENO) == 1; }

bool liveEnabled(const Args& args) {
  for (const auto& a : args)
    if (a == "--once" || a == "-1" || a == "--no-watch") return false;
  return isStdoutTTY();
}

std::chrono::seconds resolveInterval(const Args& args, std::chrono::seconds def) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-w" || args[i] == "--watch") {
      if (i + 1 < args.size())
        if (auto v = positiveInt(args[i + 1])) return std::chrono::seconds(*v);
      continue;
    }
    if (auto v = positiveInt(args[i])) return std::chrono::seconds(*v);
  }
  return def;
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
