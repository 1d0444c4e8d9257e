#include "cli/attach.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>

#include "platform/terminal.hpp"
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "cli/session_targets.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "platform/interrupt.hpp"

namespace vdft::cli {

AttachWord attachWord(std::string_view line) {
  std::string w = toLower(trim(line));
  if (w == "d" || w == "q" || w == "quit" || w == "detach") return AttachWord::detach;
  if (w == "stop" || w == "kill") return AttachWord::stop;
  return AttachWord::none;
}

bool readLineUnlessCancelled(int fd, std::string& line, const Signal& cancel, std::chrono::milliseconds poll) {
  line.clear();
  for (;;) {
    if (cancel.fired()) return false;
#ifdef _WIN32
    int n = platform::waitReadable(fd, poll);
#else
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(poll.count()));
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) continue;
    if (cancel.fired()) return false;  // detached meanwhile: leave the input to whoever reads next
    char c;
#ifdef _WIN32
    int r = ::_read(fd, &c, 1);
    if (r == 1 && c == '\r') continue;  // the console's line ends are CR LF
#else
    ssize_t r = ::read(fd, &c, 1);
#endif
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

Status attachSessions(const ipc::Client& client, const std::vector<ipc::SessionInfo>& sessions,
                      const AttachOptions& opts) {
  Signal ownDetach;
  Signal& detach = opts.detach != nullptr ? *opts.detach : ownDetach;
  // Ctrl+C detaches from the moment the view says so.
  std::unique_ptr<platform::InterruptWatch> signals;
  if (opts.watchSignals) signals = std::make_unique<platform::InterruptWatch>(detach);

  printCentered(dimStyle.Render("Attached — ") + textStyle.Render("Ctrl+C") + dimStyle.Render(" or ") +
                textStyle.Render("'d'") + dimStyle.Render(" to detach (tunnels keep running), ") +
                textStyle.Render("'stop'") + dimStyle.Render(" to stop them."));
  out() << "\n";
  out().flush();

  // Every stream ending on its own (the daemon ended them) also ends the attachment.
  Signal streamsDone;
  std::mutex stopMu;
  bool stopRequested = false;
  std::mutex outMu;

  std::thread reader([&] {
    std::string line;
    while (readLineUnlessCancelled(opts.inputFd, line, detach, opts.inputPoll)) {
      switch (attachWord(line)) {
        case AttachWord::detach:
          detach.fire();
          return;
        case AttachWord::stop: {
          std::lock_guard lock(stopMu);
          stopRequested = true;
        }
          detach.fire();
          return;
        case AttachWord::none:
          break;
      }
    }
  });

  std::atomic<std::size_t> running{sessions.size()};
  std::atomic<bool> silent{false};  // a stream found the daemon not answering
  if (sessions.empty()) streamsDone.fire();
  std::vector<std::thread> streams;
  for (const auto& s : sessions) {
    streams.emplace_back([&, id = s.id] {
      ipc::LogsArgs args{id, true, 20};
      auto st = client.stream(
          "logs", args,
          [&](const std::string& line) {
            // A log line may carry the service's text; it stays one line, so a line break
            // inside it cannot start a line that looks like the daemon's.
            const std::string shown = "  " + terminalText(line);
            std::lock_guard lock(outMu);
            out() << shown << "\n";
            out().flush();
          },
          &detach);
      if (!st && st.error().is("not_responding")) silent = true;
      if (running.fetch_sub(1) == 1) streamsDone.fire();
    });
  }

  // Wait for the detach event, or for the daemon to have ended every stream.
  std::uint64_t sub = detach.subscribe([&] { streamsDone.fire(); });
  streamsDone.wait();
  detach.unsubscribe(sub);
  bool detached = detach.fired();
  detach.fire();  // ends the reader and any stream still open
  for (auto& t : streams) t.join();
  reader.join();
  signals.reset();
  out() << "\n";

  auto ping = [&]() -> Status { return opts.daemonAlive ? opts.daemonAlive() : ipc::ping(); };
  if (!detached) {
    // The daemon ended the streams, or stopped answering them.
    auto alive = silent ? Status(fail(Error("the background daemon is not responding", "not_responding"))) : ping();
    if (!alive && alive.error().is("not_responding")) return fail(alive.error());
    if (!alive) return fail("the background daemon stopped; its tunnels are no longer running (see daemon.log)");
  }

  bool stop;
  {
    std::lock_guard lock(stopMu);
    stop = stopRequested;
  }
  if (stop) {
    ipc::StopArgs args;
    for (const auto& s : sessions) args.ids.push_back(s.id);
    ipc::StopResult res;
    // Nothing is claimed stopped that a frozen or vanished daemon could not stop.
    if (auto st = client.doData("stop", args, res); !st) return fail(daemonRequestError(st.error(), ping));
    printCentered(warnStyle.Render("Stopped: ") + textStyle.Render(terminalText(join(res.stopped, ", "))));
  } else {
    printCentered(okStyle.Render("Detached — tunnels keep running.  ") + accentStyle.Render("vdft ps") +
                  dimStyle.Render(" · ") + accentStyle.Render("vdft logs") + dimStyle.Render(" · ") +
                  accentStyle.Render("vdft stop"));
  }
  return {};
}

}  // namespace vdft::cli
