// The two autostart backends over the system's tools, and the public operations.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "autostart/autostart.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "ipc/client.hpp"
#include "config/paths.hpp"
#include "platform/file_lock.hpp"
#include "platform/host.hpp"
#include "platform/interrupt.hpp"
#ifdef _WIN32
#include "platform/windows.hpp"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace vdft::autostart {

namespace {

std::string trimmed(const platform::ProcessResult& r) { return trim(r.output); }

State stateOf(bool installed, bool running, std::string description) {
  State st;
  st.installed = installed;
  st.running = running;
  st.description = std::move(description);
  return st;
}

// A tool run: the process result, or the start failure as output with a failing status.
platform::ProcessResult runTool(const Env& env, const std::vector<std::string>& argv) {
  auto r = env.run(argv);
  if (!r) return {127, r.error().message()};
  return *r;
}

constexpr std::string_view kInterrupted = "interrupted";

// The service lock, waited for while another `service` command installs or uninstalls.
// Like the credentials lock, one that cannot be had at all (no state directory, an
// unwritable one) is not held, and the command goes on unguarded rather than refuse.
// Gives up on an interrupt.
class ServiceLock {
 public:
  static Result<ServiceLock> acquire(const Env& env, const Signal* interrupted) {
    ServiceLock held;
    if (env.stateDir.empty() || !mkdirAll(env.stateDir, 0700)) return held;
    const std::string path = joinPath(env.stateDir, kServiceLock);
    const auto deadline = std::chrono::steady_clock::now() + env.timing.lockWait;
    for (;;) {
      auto got = platform::FileLock::tryLock(path);
      if (!got) return held;
      if (*got) {
        held.lock_ = std::move(*got);
        return held;
      }
      if (env.lockBusy) env.lockBusy();
      if (std::chrono::steady_clock::now() >= deadline) return fail("another 'vdft service' command is still running");
      if (interrupted != nullptr ? interrupted->waitFor(env.timing.lockPoll)
                                 : (std::this_thread::sleep_for(env.timing.lockPoll), false)) {
        return fail(std::string(kInterrupted));
      }
    }
  }

 private:
  std::optional<platform::FileLock> lock_;
};

class SystemdBackend final : public Backend {
 public:
  explicit SystemdBackend(Env env) : env_(std::move(env)) {}

  vdft::Status install(bool* leftInPlace) override {
    // Ctrl+C or a termination request (the daemon wait takes seconds) undoes the attempt
    // instead of ending the process with a half-made unit.
    Signal interrupted;
    platform::InterruptWatch watch(interrupted);
    Before before;
    auto st = installSteps(before, interrupted);
    if (!st && leftInPlace != nullptr) *leftInPlace = leftBehind(before);
    return st;
  }

  vdft::Status uninstall() override {
    auto lock = ServiceLock::acquire(env_, nullptr);
    if (!lock) return fail(lock.error());
    // Nothing of ours on disk means nothing to remove, whatever systemctl says (or whether
    // there is one at all).
    const bool present = unitPresent();
    (void)systemctl({"stop", kUnitName});
    auto r = systemctl({"disable", kUnitName});
    if (r.exitCode != 0 && present) {
      std::string low = toLower(r.output);
      bool absent = low.find("does not exist") != std::string::npos || low.find("not found") != std::string::npos ||
                    low.find("not loaded") != std::string::npos;
      if (!absent) return fail("systemctl disable failed: " + trimmed(r));
    }
    if (present) {
      if (auto s = removeFile(unitPath()); !s) return fail(s.error());
      (void)systemctl({"daemon-reload"});
    }
    disableOwnLinger();
    return {};
  }

  State status() override {
    const std::string name = std::string("systemd user unit '") + kUnitName + "'";
    if (systemctl({"is-enabled", "--quiet", kUnitName}).exitCode != 0)
      return stateOf(false, false, name + " not installed");
    State st = env_.reachable() ? stateOf(true, true, name + " (daemon online; supervised and restarted after failures)")
                                : stateOf(true, false, name + " is installed, but the daemon is not responding");
    auto user = env_.currentUser();
    const std::string who = user ? *user : std::string("$USER");
    st.bootStart = user && lingering(*user);
    st.bootNote = *st.bootStart
                      ? "boot start: on (lingering is enabled for " + who + ")"
                      : "boot start: off, the daemon starts at login only; run 'sudo loginctl enable-linger " + who +
                            "' to start it at boot";
    return st;
  }

 private:
  std::string unitPath() const { return env_.unitDir + "/" + kUnitName; }
  platform::ProcessResult systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"systemctl", "--user"});
    return runTool(env_, args);
  }

  std::string wantsLinkPath() const { return env_.unitDir + "/default.target.wants/" + kUnitName; }
  static bool linkExists(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(st);
  }

  // The unit as it stood before an install.
  struct Before {
    std::optional<std::string> file;              // the unit file's contents, when there was one
    std::optional<std::filesystem::path> linkTo;  // the unit file was a symbolic link to this
    bool enabled = false;
    bool active = false;
  };
  // The steps of one install that were run, whatever they reported: a step that failed may
  // still have done part of its work (`enable` made the links, then failed).
  struct Tried {
    bool reload = false;
    bool enable = false;
    bool start = false;
  };

  Before snapshot() {
    Before b;
    std::error_code ec;
    if (auto target = std::filesystem::read_symlink(unitPath(), ec); !ec) b.linkTo = target;
    if (auto text = readFile(unitPath())) b.file = std::move(*text);
    // Without a unit file there is no unit of ours to be enabled or running. Enabled is also
    // what the wants link on disk says: it needs no user bus to be seen.
    if (b.file) {
      b.enabled = systemctl({"is-enabled", "--quiet", kUnitName}).exitCode == 0 || linkExists(wantsLinkPath());
      b.active = systemctl({"is-active", "--quiet", kUnitName}).exitCode == 0;
    }
    return b;
  }

  // The unit file or its enablement link, even one whose file is gone.
  bool unitPresent() const { return linkExists(unitPath()) || linkExists(wantsLinkPath()); }

  // After a failed install: a unit file that starts the daemon, as the rollback left it.
  bool leftBehind(const Before& before) const {
    return fileExists(unitPath()) && (before.enabled || linkExists(wantsLinkPath()));
  }

  vdft::Status installSteps(Before& before, const Signal& interrupted) {
    auto lock = ServiceLock::acquire(env_, &interrupted);
    if (!lock) {
      before = snapshotOnDisk();
      return fail(lock.error());
    }
    auto exe = env_.executable();
    if (!exe) {
      before = snapshotOnDisk();
      return fail(exe.error());
    }
    // A re-run must not take away a unit the user already had: a failure puts back what
    // this attempt changed, measured against the unit as it was.
    before = snapshot();
    Tried tried;
    auto st = writeAndStart(*exe, before, tried, interrupted);
    if (!st) {
      rollBack(before, tried);
      return st;
    }
    // Without lingering the user's manager, and with it the unit, starts only at login. Not
    // being allowed to linger is no failure: the unit works from login on, and status says
    // how to get boot start.
    if (auto user = env_.currentUser(); user && !lingering(*user)) enableLinger(*user);
    return {};
  }

  // What is on disk, for a failure before anything was looked at or changed.
  Before snapshotOnDisk() const {
    Before b;
    if (auto text = readFile(unitPath())) b.file = std::move(*text);
    b.enabled = b.file && linkExists(wantsLinkPath());
    return b;
  }

  vdft::Status writeAndStart(const std::string& exe, const Before& before, Tried& tried, const Signal& interrupted) {
    if (auto s = mkdirAll(env_.unitDir, 0755); !s) return fail(s.error());
    // Replaced whole through a temporary file (a reader never sees half a unit, a link is
    // replaced rather than written through), and not at all when it says the same already.
    const std::string unit = systemdUnit(exe);
    if (!before.file || *before.file != unit) {
      if (auto s = writeFileAtomic(unitPath(), unit, 0644); !s) return fail(s.error());
    }
    auto step = [&](bool& mark, std::vector<std::string> args, const char* what) -> vdft::Status {
      if (interrupted.fired()) return fail(std::string(kInterrupted));
      mark = true;
      if (auto r = systemctl(std::move(args)); r.exitCode != 0)
        return fail(std::string("systemctl ") + what + " failed: " + trimmed(r));
      if (interrupted.fired()) return fail(std::string(kInterrupted));
      return {};
    };
    if (auto s = step(tried.reload, {"daemon-reload"}, "daemon-reload"); !s) return s;
    if (auto s = step(tried.enable, {"enable", kUnitName}, "enable"); !s) return s;
    if (auto s = step(tried.start, {"start", kUnitName}, "start"); !s) return s;
    if (!waitForDaemon(env_.reachable, env_.timing.daemonWait, env_.timing.daemonPoll, &interrupted)) {
      if (interrupted.fired()) return fail(std::string(kInterrupted));
      return fail("systemd unit started but the daemon did not become reachable");
    }
    return {};
  }

  // Puts the unit file back as it was; true when that changed the file.
  bool restoreFile(const Before& before) {
    std::error_code ec;
    if (before.linkTo) {
      auto now = std::filesystem::read_symlink(unitPath(), ec);
      if (!ec && now == *before.linkTo) return false;
      (void)removeFile(unitPath());
      std::filesystem::create_symlink(*before.linkTo, unitPath(), ec);
      return true;
    }
    if (!before.file) {
      bool had = linkExists(unitPath());
      (void)removeFile(unitPath());
      return had;
    }
    auto now = readFile(unitPath());
    if (now && *now == *before.file) return false;
    (void)writeFileAtomic(unitPath(), *before.file, 0644);
    return true;
  }

  // Undoes what this attempt may have done and nothing else: a fresh install leaves no unit
  // behind (an enabled unit whose file is gone, or a file nobody enabled, would confuse the
  // next install and `vdft service status`), a re-run leaves the user's unit as it was.
  void rollBack(const Before& before, const Tried& tried) {
    if (tried.start && !before.active) (void)systemctl({"stop", kUnitName});
    if (tried.enable && !before.enabled) (void)systemctl({"disable", kUnitName});
    if (restoreFile(before) && tried.reload) (void)systemctl({"daemon-reload"});
  }

  // Lingering that install turned on is recorded beside the other state files, so that
  // uninstall turns off only what install turned on. Recorded first: lingering that could
  // not be recorded is not turned on, as nothing would turn it off again.
  std::string lingerRecordPath() const { return joinPath(env_.stateDir, kLingerRecord); }
  void enableLinger(const std::string& user) {
    if (env_.stateDir.empty()) return;
    OrderedJson j = OrderedJson::object();
    j["user"] = user;
    if (!mkdirAll(env_.stateDir, 0700) || !writeFileAtomic(lingerRecordPath(), jsonIndent(j), 0600)) return;
    if (runTool(env_, {"loginctl", "enable-linger", user}).exitCode != 0) (void)removeFile(lingerRecordPath());
  }
  void disableOwnLinger() {
    if (env_.stateDir.empty()) return;
    auto text = readFile(lingerRecordPath());
    if (!text) return;
    std::string recorded;
    auto j = parseJson(*text);
    if (j && j->is_object()) (void)readMember(*j, "user", recorded);
    auto user = env_.currentUser();
    // Another account's record (the directory shared through sudo, say) is not ours to act on.
    if (!user || recorded.empty() || recorded != *user) {
      if (recorded.empty()) (void)removeFile(lingerRecordPath());
      return;
    }
    // Kept when logind refuses, so that the next disable tries again.
    if (!lingering(*user) || runTool(env_, {"loginctl", "disable-linger", *user}).exitCode == 0)
      (void)removeFile(lingerRecordPath());
  }

  // "Linger=yes" from logind; a user logind does not know (not logged in, not lingering),
  // or no loginctl at all, means no.
  bool lingering(const std::string& user) {
    auto r = runTool(env_, {"loginctl", "show-user", user, "--property=Linger", "--value"});
    return r.exitCode == 0 && trimmed(r) == "yes";
  }

  Env env_;
};

class TaskSchedulerBackend final : public Backend {
 public:
  explicit TaskSchedulerBackend(Env env) : env_(std::move(env)) {}

  vdft::Status install(bool* leftInPlace) override {
    auto st = installSteps();
    // The task stays registered after a failed start, as does one that a failed /Create
    // would have replaced: the system says what is there.
    if (!st && leftInPlace != nullptr) *leftInPlace = schtasks({"/Query", "/TN", kTaskName}).exitCode == 0;
    return st;
  }

  vdft::Status uninstall() override {
    auto lock = ServiceLock::acquire(env_, nullptr);
    if (!lock) return fail(lock.error());
    (void)schtasks({"/End", "/TN", kTaskName});
    auto r = schtasks({"/Delete", "/TN", kTaskName, "/F"});
    if (r.exitCode != 0) {
      std::string low = toLower(r.output);
      if (low.find("cannot find") == std::string::npos && low.find("does not exist") == std::string::npos)
        return fail("schtasks delete failed: " + trimmed(r));
    }
    return {};
  }

  State status() override {
    if (schtasks({"/Query", "/TN", kTaskName}).exitCode != 0)
      return stateOf(false, false, "Task Scheduler task 'Veldrift' not registered");
    if (env_.reachable())
      return stateOf(true, true, "Task Scheduler task 'Veldrift' (daemon online; supervised and restarted after failures)");
    return stateOf(true, false, "Task Scheduler task 'Veldrift' is installed, but the daemon is not responding");
  }

 private:
  vdft::Status installSteps() {
    auto lock = ServiceLock::acquire(env_, nullptr);
    if (!lock) return fail(lock.error());
    auto exe = env_.executable();
    if (!exe) return fail(exe.error());
    auto user = env_.currentUser();
    if (!user) return fail(Error::wrap("resolve current user", user.error()));

    auto file = writeDefinition(taskDefinition(*exe, *user));
    if (!file) return fail(file.error());
    struct Remove {
      std::string path;
      ~Remove() { (void)removeFile(path); }
    } cleanup{*file};

    if (auto r = schtasks({"/Create", "/TN", kTaskName, "/XML", *file, "/F"}); r.exitCode != 0)
      return fail("schtasks create failed: " + trimmed(r));
    if (auto r = schtasks({"/Run", "/TN", kTaskName}); r.exitCode != 0)
      return fail("schtasks start failed: " + trimmed(r));
    if (!waitForDaemon(env_.reachable, env_.timing.daemonWait, env_.timing.daemonPoll))
      return fail("scheduled task started but the daemon did not become reachable");
    return {};
  }

  platform::ProcessResult schtasks(std::vector<std::string> args) {
    args.insert(args.begin(), "schtasks");
    return runTool(env_, args);
  }

  // "veldrift-task-<unique>.xml" in the temporary directory, UTF-16 with the byte-order mark.
  Result<std::string> writeDefinition(const std::string& xml) {
    unsigned char rnd[8];
    platform::secureRandom(rnd, sizeof rnd);
    static const char* hex = "0123456789abcdef";
    std::string unique;
    for (unsigned char b : rnd) {
      unique.push_back(hex[b >> 4]);
      unique.push_back(hex[b & 15]);
    }
    std::string path = (std::filesystem::path(env_.tempDir) / ("veldrift-task-" + unique + ".xml")).string();
    if (auto s = writeFile(path, utf16LE(xml), 0600); !s) {
      (void)removeFile(path);
      return fail(s.error());
    }
    return path;
  }

  Env env_;
};

std::string userUnitDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/systemd/user";
  return platform::homeDir() + "/.config/systemd/user";
}

Result<std::string> currentUserName() {
#ifdef _WIN32
  // From the process token: USERDOMAIN and USERNAME are whatever the parent process set.
  return platform::processUserName();
#else
  // The account this process runs as: $USER may be stale (su, sudo -E).
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name)
    return std::string(found->pw_name);
  const char* user = std::getenv("USER");
  if (user && *user) return std::string(user);
  return fail("the user name is unknown");
#endif
}

}  // namespace

Result<std::string> exePath() {
  std::error_code ec;
#ifdef _WIN32
  auto path = platform::executablePath();
  if (!path) return fail(path.error());
  std::filesystem::path link = *path;
#else
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(systemError("find executable", ec.value()));
#endif
  auto resolved = std::filesystem::canonical(link, ec);
  return ec ? link.string() : resolved.string();
}

bool waitForDaemon(const std::function<bool()>& reachable, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll, const Signal* stop) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reachable()) return true;
    if (stop == nullptr) {
      std::this_thread::sleep_for(poll);
    } else if (stop->waitFor(poll)) {
      return false;
    }
  }
  return reachable();
}

Env defaultEnv() {
  Env e;
  e.run = [](const std::vector<std::string>& argv) { return platform::runProcess(argv); };
  e.reachable = [] { return ipc::ping().has_value(); };
  e.executable = [] { return exePath(); };
  e.currentUser = [] { return currentUserName(); };
  e.unitDir = userUnitDir();
  e.stateDir = config::Dir();
  std::error_code ec;
  e.tempDir = std::filesystem::temp_directory_path(ec).string();
  return e;
}

std::unique_ptr<Backend> systemdBackend(Env env) { return std::make_unique<SystemdBackend>(std::move(env)); }
std::unique_ptr<Backend> taskSchedulerBackend(Env env) {
  return std::make_unique<TaskSchedulerBackend>(std::move(env));
}

std::unique_ptr<Backend> platformBackend() {
#ifdef _WIN32
  return taskSchedulerBackend(defaultEnv());
#else
  return systemdBackend(defaultEnv());
#endif
}

namespace {
std::mutex factoryMu;
std::function<std::unique_ptr<Backend>()> factoryOverride;

std::unique_ptr<Backend> currentBackend() {
  std::lock_guard lock(factoryMu);
  return factoryOverride ? factoryOverride() : platformBackend();
}
}  // namespace

void setBackendFactory(std::function<std::unique_ptr<Backend>()> factory) {
  std::lock_guard lock(factoryMu);
  factoryOverride = std::move(factory);
}

vdft::Status Install(bool* leftInPlace) { return currentBackend()->install(leftInPlace); }
vdft::Status Uninstall() { return currentBackend()->uninstall(); }
Result<State> QueryStatus() { return currentBackend()->status(); }

}  // namespace vdft::autostart
