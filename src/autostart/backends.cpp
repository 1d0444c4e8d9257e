// The two autostart backends over the system's tools, and the public operations.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "autostart/autostart.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "ipc/client.hpp"
#include "config/paths.hpp"
#include "platform/host.hpp"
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

class SystemdBackend final : public Backend {
 public:
  explicit SystemdBackend(Env env) : env_(std::move(env)) {}

  vdft::Status install() override {
    auto exe = env_.executable();
    if (!exe) return fail(exe.error());
    // A re-run must not take away a unit the user already had: a failure undoes only the
    // steps of this attempt that changed something.
    const Before before = snapshot();
    Done done;
    if (auto s = mkdirAll(env_.unitDir, 0755); !s) return fail(s.error());
    if (auto s = writeFile(unitPath(), systemdUnit(*exe), 0644); !s) {
      restoreFile(before);
      return fail(s.error());
    }
    auto st = registerAndStart(done);
    if (!st) {
      rollBack(before, done);
      return st;
    }
    // Without lingering the user's manager, and with it the unit, starts only at login. Not
    // being allowed to linger is no failure: the unit works from login on, and status says
    // how to get boot start.
    if (auto user = env_.currentUser(); user && !lingering(*user)) enableLinger(*user);
    return {};
  }

  vdft::Status uninstall() override {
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

  // The unit as it stood before an install.
  struct Before {
    std::optional<std::string> file;  // the unit file's contents, when there was one
    bool enabled = false;
    bool active = false;
  };
  // The steps of one install that succeeded.
  struct Done {
    bool reloaded = false;
    bool enabled = false;
    bool started = false;
  };

  Before snapshot() {
    Before b;
    if (auto text = readFile(unitPath())) b.file = std::move(*text);
    // Without a unit file there is no unit of ours to be enabled or running.
    if (b.file) {
      b.enabled = systemctl({"is-enabled", "--quiet", kUnitName}).exitCode == 0;
      b.active = systemctl({"is-active", "--quiet", kUnitName}).exitCode == 0;
    }
    return b;
  }

  // The unit file or its enablement link, even one whose file is gone.
  bool unitPresent() const {
    std::error_code ec;
    auto link = std::filesystem::symlink_status(env_.unitDir + "/default.target.wants/" + kUnitName, ec);
    return fileExists(unitPath()) || (!ec && std::filesystem::exists(link));
  }

  vdft::Status registerAndStart(Done& done) {
    if (auto r = systemctl({"daemon-reload"}); r.exitCode != 0)
      return fail("systemctl daemon-reload failed: " + trimmed(r));
    done.reloaded = true;
    if (auto r = systemctl({"enable", kUnitName}); r.exitCode != 0)
      return fail("systemctl enable failed: " + trimmed(r));
    done.enabled = true;
    if (auto r = systemctl({"start", kUnitName}); r.exitCode != 0)
      return fail("systemctl start failed: " + trimmed(r));
    done.started = true;
    if (!waitForDaemon(env_.reachable, env_.timing.daemonWait, env_.timing.daemonPoll))
      return fail("systemd unit started but the daemon did not become reachable");
    return {};
  }

  // Puts the unit file back as it was; true when that changed the file.
  bool restoreFile(const Before& before) {
    if (!before.file) {
      bool had = fileExists(unitPath());
      (void)removeFile(unitPath());
      return had;
    }
    auto now = readFile(unitPath());
    if (now && *now == *before.file) return false;
    (void)writeFile(unitPath(), *before.file, 0644);
    return true;
  }

  // Undoes what this attempt did and nothing else: a fresh install leaves no unit behind
  // (an enabled unit whose file is gone, or a file nobody enabled, would confuse the next
  // install and `vdft service status`), a re-run leaves the user's unit as it was.
  void rollBack(const Before& before, const Done& done) {
    if (done.started && !before.active) (void)systemctl({"stop", kUnitName});
    if (done.enabled && !before.enabled) (void)systemctl({"disable", kUnitName});
    if (restoreFile(before) && done.reloaded) (void)systemctl({"daemon-reload"});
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

  vdft::Status install() override {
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

  vdft::Status uninstall() override {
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
                   std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reachable()) return true;
    std::this_thread::sleep_for(poll);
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

vdft::Status Install() { return currentBackend()->install(); }
vdft::Status Uninstall() { return currentBackend()->uninstall(); }
Result<State> QueryStatus() { return currentBackend()->status(); }

}  // namespace vdft::autostart
