/*
 * Starts, stops and removes the private service on non-Windows systems, through systemctl or, in
 * DevMode, as a detached child process. platformServiceManager picks the manager. In both, start()
 * takes a time stamp, launches the service and polls query() until it is running and its endpoint
 * answers; stop() polls the same query(). Each query() also refreshes member state that stop()
 * relies on, so it has to run before that state is read.
 */
#ifndef _WIN32
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <map>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "private/platform.hpp"
#include "private/protocol.hpp"

extern char** environ;

namespace vdft::privnet {

namespace {

// Owner root, mode 0700: the controlling user cannot read it without elevation.
Status restrictToRootOnly(const std::string& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return fail(systemError("restrict " + dir, errno));
  // Changing the owner to root needs root, so a run without it sets the mode and leaves the owner
  // as it is.
  if (geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0) return fail(systemError("restrict " + dir, errno));
  return {};
}

}  // namespace

ServiceStatus systemdStatus(const std::string& active, const std::string& sub, const std::string& result,
                            const std::string& execCode, const std::string& execStatus) {
  ServiceStatus st;
  // Empty or non-numeric text gives 0 here.
  st.serviceExitCode = static_cast<std::uint32_t>(std::strtoul(execStatus.c_str(), nullptr, 10));
  // "active" with "running" reads "active (running)"; "failed" with "failed" is shown once.
  st.stateText = sub.empty() || sub == active ? active : active + " (" + sub + ")";
  if (active == "active" || active == "reloading") {
    st.state = kRunning;
  } else if (active == "activating" && sub != "auto-restart") {
    st.state = kStartPending;
  } else if (active == "deactivating") {
    st.state = kStopPending;
  } else {
    // Stopped, failed, or waiting to be restarted after its process ended: with
    // Restart=on-failure a unit whose service exits at start shows "activating
    // (auto-restart)", and nothing is starting at that moment.
    st.state = kStopped;
  }
  // ExecMainCode is the kernel's CLD_* code: 1 exited, 2 killed, 3 dumped core.
  if (execCode == "2" || execCode == "3") {
    // For a killed process the status field holds the signal number, so code "2" with status "9"
    // gives "killed by signal 9".
    st.exitText = "killed by signal " + execStatus;
  } else if (execCode == "1" || result.empty() || result == "success" || result == "exit-code") {
    // Code "1" wins over whatever the result says. With code "0" and result "timeout" the text
    // becomes "result timeout" instead.
    st.exitText = "exit status " + (execStatus.empty() ? std::string("0") : execStatus);
  } else {
    st.exitText = "result " + result;
  }
  return st;
}

namespace {

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::string dir, std::string endpoint, ServiceTiming timing, std::string unitDir)
      : dir_(std::move(dir)), endpoint_(std::move(endpoint)), timing_(timing), unitDir_(std::move(unitDir)) {}

  // Writes the unit file on every start, so a changed directory takes effect. The reload must
  // follow the write, or systemd would go on using the definition it has in memory. Failures up to
  // the enable step are reported as configuration errors, later ones as startup errors that draw
  // on the service's log.
  Status start() override {
    std::string unitPath = joinPath(unitDir_, kSystemdUnit);
    if (auto s = writeFileAtomic(unitPath, systemdUnitText(dir_), 0644); !s) {
      return fail(Error::wrap("configure private service", s.error()));
    }
    if (auto s = run("systemctl", {"daemon-reload"}); !s) return fail(Error::wrap("configure private service", s.error()));
    if (auto s = run("systemctl", {"enable", kSystemdUnit}); !s) {
      return fail(Error::wrap("configure private service", s.error()));
    }
    // Taken before the start, so that a log written by this attempt can be told from one left by
    // an earlier attempt.
    auto started = fileStampNow();
    // For a unit of Type=simple this returns once the process is launched, which says nothing
    // about its endpoint; the wait below covers that.
    if (auto s = run("systemctl", {"start", kSystemdUnit}); !s) return fail(windowsStartupError(dir_, started, s.error()));
    auto s = waitWindowsService(Clock::now() + timing_.startLimit, kRunning, [this] { return query(); },
                                serviceStatusProbe(endpoint_), timing_.poll, timing_.probeLimit);
    if (!s) return fail(windowsStartupError(dir_, started, s.error()));
    return {};
  }

  Status stop() override {
    auto st = query();
    if (!st) return fail(st.error());
    // Set by the query just above. A unit that systemd has not loaded has nothing to stop, which
    // counts as success.
    if (!registered_) return {};
    // With --no-block systemctl only queues the stop, so the waiting is bounded by stopLimit here
    // and not by systemd's own timeout.
    return stopWindowsService(Clock::now() + timing_.stopLimit, [this] { return query(); },
                              [] { return run("systemctl", {"stop", "--no-block", kSystemdUnit}); }, timing_.poll);
  }

  // Disabling comes first because systemctl needs the unit file to find the links to remove. The
  // closing reload makes systemd forget the deleted file. A failed step ends the sequence.
  Status remove() override {
    if (auto s = run("systemctl", {"disable", kSystemdUnit}); !s) return s;
    if (auto s = removeFile(joinPath(unitDir_, kSystemdUnit)); !s) return s;
    return run("systemctl", {"daemon-reload"});
  }

 private:
  // Reads the unit's properties as "Name=value" lines. A property absent from the output reads as
  // empty text through the map. For an unknown unit systemctl still succeeds and reports it as not
  // found and inactive, so the result is a stopped state with registered_ false.
  Result<ServiceStatus> query() {
    ToolOutcome o = runProcess(
        "systemctl",
        {"show", kSystemdUnit, "--property=LoadState,ActiveState,SubState,Result,ExecMainCode,ExecMainStatus"}, "");
    if (o.failure) return fail(toolError("systemctl", o));
    std::map<std::string, std::string> p;
    for (auto& line : split(o.output, "\n")) {
      // Splits at the first "=", so a value that contains "=" itself stays whole.
      auto eq = line.find('=');
      if (eq != std::string::npos) p[line.substr(0, eq)] = trim(line.substr(eq + 1));
    }
    registered_ = p["LoadState"] == "loaded";
    return systemdStatus(p["ActiveState"], p["SubState"], p["Result"], p["ExecMainCode"], p["ExecMainStatus"]);
  }

  std::string dir_, endpoint_;
  ServiceTiming timing_;
  std::string unitDir_;
  // Whether the latest successful query found the unit loaded; a failed query leaves it unchanged.
  bool registered_ = false;
};

// DevMode: the installed executable runs as a detached child; its process ID is kept in
// "service.pid" in the installation directory.
class ProcessServiceManager : public ServiceManager {
 public:
  ProcessServiceManager(std::string dir, std::string endpoint, ServiceTiming timing)
      : dir_(std::move(dir)), endpoint_(std::move(endpoint)), timing_(timing) {}

  Status start() override {
    auto current = query();
    // A process that is already running is not spawned a second time; the call just waits for its
    // endpoint to answer.
    if (current && current->state == kRunning) {
      return waitWindowsService(Clock::now() + timing_.startLimit, kRunning, [this] { return query(); },
                                serviceStatusProbe(endpoint_), timing_.poll, timing_.probeLimit);
    }
    auto started = fileStampNow();
    std::string exe = joinPath(dir_, kServiceExe);
    std::vector<std::string> args = {exe, "--config", joinPath(dir_, kServiceConfigFile)};
    // The pointers refer to the strings in args, so args must stay unchanged until posix_spawn
    // returns. The array has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own detaches the child from the caller's terminal, so closing that terminal
    // does not hang it up.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, hence rc in the message.
    if (rc != 0) return fail(windowsStartupError(dir_, started, systemError("start " + exe, rc)));
    child_ = pid;
    // Must precede the wait: query() takes the process ID from this file, and without it the first
    // poll would find no process and report an exit during startup.
    if (auto s = writeFile(pidFile(), std::to_string(pid), 0600); !s) return s;
    auto s = waitWindowsService(Clock::now() + timing_.startLimit, kRunning, [this] { return query(); },
                                serviceStatusProbe(endpoint_), timing_.poll, timing_.probeLimit);
    if (!s) return fail(windowsStartupError(dir_, started, s.error()));
    return {};
  }

  Status stop() override {
    return stopWindowsService(Clock::now() + timing_.stopLimit, [this] { return query(); },
                              [this]() -> Status {
                                // pid_ comes from the query that the stop loop makes before each
                                // call. ESRCH means the process ended in between, which the next
                                // query confirms. A live process keeps reading as running, so
                                // SIGTERM is repeated each round until it is gone.
                                if (pid_ > 0 && ::kill(pid_, SIGTERM) != 0 && errno != ESRCH) {
                                  return fail(systemError("stop private service", errno));
                                }
                                return {};
                              },
                              timing_.poll);
  }

  // Deletes the record, not the process, so stop() has to come first: without the file query()
  // cannot find a process that still runs.
  Status remove() override { return removeFile(pidFile()); }

 private:
  std::string pidFile() const { return joinPath(dir_, "service.pid"); }

  // Goes by the file and not by child_, so another run of the program can find the process too.
  // Without a readable file it returns the default status.
  Result<ServiceStatus> query() {
    ServiceStatus st;
    pid_ = 0;
    auto text = readFile(pidFile());
    if (!text) return st;
    // A number beyond the range of a process id is no process: narrowing it could name init.
    std::string t = trim(*text);
    pid_t pid = 0;
    // The whole text must be a number: "1234" is accepted, while "12x" leaves a rest and
    // 99999999999 overflows, and both give 0.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    pid_ = ec == std::errc() && end == t.data() + t.size() ? pid : 0;
    // Reap our own child when it has exited so that it does not count as alive.
    if (pid_ > 0 && pid_ == child_) {
      int status = 0;
      // An exited child that has not been reaped still answers kill(), so without this stop()
      // would wait until its deadline. WNOHANG returns 0 while the child runs. A death by signal
      // is recorded as exit code 1.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        child_ = 0;
        st.serviceExitCode = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1;
        (void)removeFile(pidFile());
        return st;
      }
    }
    // Signal 0 delivers nothing and tests whether the process can be signalled. Zero and negative
    // numbers must not get here, since kill() takes them as process groups and 0 would look alive.
    if (pid_ > 0 && ::kill(pid_, 0) == 0) st.state = kRunning;
    return st;
  }

  std::string dir_, endpoint_;
  ServiceTiming timing_;
  // The process named by the latest query, or 0 for none.
  pid_t pid_ = 0;
  // The child this object spawned and has not reaped yet. It stays 0 when the process was started
  // by another run, whose child waitpid() could not collect.
  pid_t child_ = 0;
};

}  // namespace

std::string DefaultDir() {
  if (auto d = privateDevOverride("VDFT_PRIVATE_DIR"); !d.empty()) return d;
  return "/var/lib/veldrift/private";
}

std::string serviceEndpoint() {
  if (auto e = privateDevOverride("VDFT_PRIVATE_ENDPOINT"); !e.empty()) return e;
  return "/run/veldrift-private.sock";
}

std::string systemdUnitText(const std::string& dir) {
  // Quoted so that paths with spaces stay one argument: /opt/my "x"/50% becomes "/opt/my
  // \"x\"/50%%".
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '%') out += '%';  // systemd specifiers
      out += c;
    }
    return out + "\"";
  };
  // A clean exit is not restarted. After a failure systemd waits 3 seconds, during which
  // systemdStatus reports the service as stopped, so a startup wait that polls in that gap fails
  // at once.
  return "[Unit]\nDescription=Veldrift Private Networks\nAfter=network-online.target\n\n[Service]\nType=simple\n"
         "ExecStart=" +
         quote(joinPath(dir, kServiceExe)) + " --config " + quote(joinPath(dir, kServiceConfigFile)) +
         "\nRestart=on-failure\nRestartSec=3\n\n[Install]\nWantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceManager> platformServiceManager(const std::string& dir, const std::string& endpoint,
                                                       ServiceTiming timing) {
  if (privateDevOverride("VDFT_PRIVATE_SERVICE_MANAGER") == "process") {
    return std::make_unique<ProcessServiceManager>(dir, endpoint, timing);
  }
  return systemdServiceManager(dir, endpoint, timing);
}

std::unique_ptr<ServiceManager> systemdServiceManager(const std::string& dir, const std::string& endpoint,
                                                      ServiceTiming timing, const std::string& unitDir) {
  return std::make_unique<SystemdServiceManager>(dir, endpoint, timing, unitDir);
}

Status restrictInstallDir(const std::string& dir) { return restrictToRootOnly(dir); }

}  // namespace vdft::privnet
#endif
