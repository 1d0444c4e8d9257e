// Autostart of the daemon at logon, without administrator rights: a per-user systemd unit on
// Linux, a per-user Task Scheduler task on Windows. Both run `vdft daemon --scheduled` (the
// supervised daemon) and are driven through the system's own tool (systemctl, schtasks).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "platform/process.hpp"

namespace vdft::autostart {

inline constexpr const char* kTaskName = "Veldrift";          // Task Scheduler
inline constexpr const char* kUnitName = "veldrift.service";  // systemd user unit
// In the configuration directory: the user whose lingering `service enable` turned on.
inline constexpr const char* kLingerRecord = "autostart_linger.json";
// In the configuration directory: held across an install or uninstall, so that a failing
// install's undo never takes away what a concurrent one put in place.
inline constexpr const char* kServiceLock = "autostart.lock";

struct Timing {
  std::chrono::milliseconds daemonWait{10000};  // after starting, until the daemon answers
  std::chrono::milliseconds daemonPoll{100};
  // For another `service` command's install or uninstall to finish (its own daemon wait and
  // tool runs), before giving up.
  std::chrono::milliseconds lockWait{30000};
  std::chrono::milliseconds lockPoll{50};
};

// What Status reports.
struct State {
  bool installed = false;
  bool running = false;  // the daemon answers
  std::string description{};
  // Whether the daemon also starts at boot when nobody logs in (systemd: the user lingers);
  // nullopt where the entry starts at logon by design (Task Scheduler) or is not installed.
  std::optional<bool> bootStart{};
  std::string bootNote{};  // how boot start stands, and what to do when it is off
};

// Everything a backend needs from the outside; defaultEnv() is the real machine.
struct Env {
  std::function<Result<platform::ProcessResult>(const std::vector<std::string>&)> run;
  std::function<bool()> reachable;                  // the daemon answers a ping
  std::function<Result<std::string>()> executable;  // full path, links resolved
  std::function<Result<std::string>()> currentUser; // Task Scheduler: DOMAIN\user; loginctl: user
  std::string unitDir;  // systemd: directory of user units
  std::string tempDir;  // Task Scheduler: where the definition is written for schtasks
  std::string stateDir; // the lingering record (systemd) and the service lock ("" = neither)
  Timing timing;
  std::function<void()> lockBusy;  // told each time the service lock is found taken (tests)
};
Env defaultEnv();

class Backend {
 public:
  virtual ~Backend() = default;
  // Registers, starts and waits for the daemon to answer. systemd: a failure (or an
  // interrupt) puts the unit back as it was before this attempt (a fresh install leaves
  // nothing, a re-run leaves the unit the user had), and a good install asks for lingering
  // so the user's units start at boot. On failure `leftInPlace`, when given, says whether an
  // autostart entry is in place afterwards (on a failed re-run, the one the user had), as the
  // backend knows it even where the system's tool cannot be asked.
  virtual vdft::Status install(bool* leftInPlace = nullptr) = 0;
  // Stops and removes; nothing to remove is not an error. systemd: also turns off the
  // lingering that install turned on (and only that).
  virtual vdft::Status uninstall() = 0;
  virtual State status() = 0;
};
std::unique_ptr<Backend> systemdBackend(Env env);
std::unique_ptr<Backend> taskSchedulerBackend(Env env);
// The backend of this platform on the real machine.
std::unique_ptr<Backend> platformBackend();
// Tests point Install/Uninstall/QueryStatus (and so the `service` command) at their own
// backend; an empty function restores the real one.
void setBackendFactory(std::function<std::unique_ptr<Backend>()> factory);

vdft::Status Install(bool* leftInPlace = nullptr);
vdft::Status Uninstall();
// `Status` in the design; renamed so it does not hide the vdft::Status type. Never fails.
Result<State> QueryStatus();

// Helpers, pure unless noted.
// The running program's path with links resolved (the unresolved path when that fails).
Result<std::string> exePath();
// XML text: & < > " ' tab CR LF as references.
std::string xmlEscape(std::string_view text);
// The Task Scheduler 1.2 definition of the task.
std::string taskDefinition(std::string_view exe, std::string_view user);
// FF FE, then UTF-16 code units low byte first (surrogate pairs beyond the basic plane).
std::string utf16LE(std::string_view utf8);
// The systemd user unit.
std::string systemdUnit(std::string_view exe);
// One ExecStart word: double-quoted, with systemd's specifier and variable characters doubled.
std::string systemdQuote(std::string_view word);
// Pings every `poll` until `timeout`, then once more (not pure: waits). With `stop`, gives
// up as soon as it fires.
bool waitForDaemon(const std::function<bool()>& reachable, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll, const Signal* stop = nullptr);

}  // namespace vdft::autostart
