#include "daemon/self_update.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#ifdef _WIN32
#include "platform/process.hpp"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "api/client.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "daemon/lifecycle.hpp"

namespace vdft::daemon {

SelfUpdateTiming selfUpdateTiming() {
  SelfUpdateTiming t;
  if (!config::DevMode()) return t;
  const char* v = std::getenv("VDFT_UPDATE_CHECK_MS");
  if (v == nullptr) return t;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end != v && *end == '\0' && ms > 0) {
    t.firstCheck = std::chrono::milliseconds(ms);
    t.every = std::chrono::milliseconds(ms);
  }
  return t;
}

std::string attemptPath(const std::string& dir) { return joinPath(dir, "update_attempt.json"); }

bool recentlyAttempted(const std::string& dir, const std::string& version, std::int64_t now,
                       std::int64_t retryAfterSeconds) {
  auto text = readFile(attemptPath(dir));
  if (!text) return false;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return false;
  std::string v;
  std::int64_t at = 0;
  if (!readMember(*j, "version", v) || !readMember(*j, "at", at)) return false;
  if (v != version) return false;
  // Compared without subtracting the stored time: one near the 64-bit minimum would overflow.
  return at > now - retryAfterSeconds;
}

void recordAttempt(const std::string& dir, const std::string& version, std::int64_t now) {
  OrderedJson j{{"version", version}, {"at", now}};
  (void)mkdirAll(dir, 0700);
  (void)writeFileAtomic(attemptPath(dir), jsonIndent(j) + "\n", 0600);
}

#ifdef _WIN32
Status runCollectingOutput(const std::string& exe, const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::runProcess(argv);
  if (!r) return fail(r.error());
  output += r->output;
  if (r->exitCode == 0) return {};
  return fail(fmt::format("exit status {}", r->exitCode));
}
#else
Status runCollectingOutput(const std::string& exe, const std::vector<std::string>& args, std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
  std::vector<std::string> store{exe};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(systemError("fork", e));
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  return fail(fmt::format("signal: {}", WTERMSIG(status)));
}
#endif

namespace {

SelfUpdateDeps withDefaults(Manager& m, SelfUpdateDeps d) {
  if (d.dir.empty()) d.dir = config::Dir();
  if (!d.autoUpdate) d.autoUpdate = [] { return config::LoadSettings().AutoUpdate; };
  if (!d.latestVersion) {
    d.latestVersion = [] { return api::CheckVersion(config::APIBase(), config::APISecondary()); };
  }
  if (!d.executable) d.executable = [] { return executablePath(); };
  if (!d.run) d.run = runCollectingOutput;
  if (!d.spawnHandoff) {
    d.spawnHandoff = [dir = d.dir](const std::string& exe) {
      SpawnOptions so;
      so.executable = exe;
      so.dir = dir;
      return daemon::spawnHandoff(so);
    };
  }
  if (!d.resumeSet) d.resumeSet = [&m] { return m.resumeSet(); };
  if (!d.detachAllLeases) d.detachAllLeases = [&m] { m.detachAllLeases(); };
  if (!d.now) d.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  if (!d.packageOwner) d.packageOwner = update::currentPackageOwner;
  return d;
}

bool updatesDisabled(const std::string& version) { return version.empty() || version == "dev" || config::IsContainer(); }

}  // namespace

bool maybeSelfUpdate(Manager& m, const std::string& version, const std::function<void()>& shutdown,
                     const SelfUpdateDeps& given) {
  SelfUpdateDeps d = withDefaults(m, given);
  // 1.
  if (!d.autoUpdate() || d.packageOwner()) return false;
  // 2.
  auto latest = d.latestVersion();
  if (!latest) {
    logf("auto-update: version check failed: {}", latest.error().message());
    return false;
  }
  if (latest->empty() || !api::IsNewerVersion(*latest, version)) return false;
  if (recentlyAttempted(d.dir, *latest, d.now(), d.timing.retryAfterSeconds)) return false;
  // 3. Found before the swap: afterwards this process's own file is the replaced one.
  auto exe = d.executable();
  if (!exe) return false;
  // 4.
  logf("auto-update: v{} available, updating from v{}", *latest, version);
  recordAttempt(d.dir, *latest, d.now());
  // 5.
  std::string output;
  if (auto st = d.run(*exe, {"update", "--from-daemon"}, output); !st) {
    logf("auto-update: failed: {} — {}", st.error().message(), trim(output));
    return false;
  }
  // 6.
  std::string versionOut;
  auto st = d.run(*exe, {"version"}, versionOut);
  if (!st || versionOut.find(*latest) == std::string::npos) {
    logf("auto-update: new binary verification failed ({}) — keeping current daemon",
         st ? std::string() : st.error().message());
    return false;
  }
  // 7.
  if (auto w = m.saveHandoverResume(d.dir, d.resumeSet()); !w) {
    logf("auto-update: could not save resume set: {}", w.error().message());
    return false;
  }
  // 8.
  if (auto s = d.spawnHandoff(*exe); !s) {
    logf("auto-update: could not start replacement daemon: {}", s.error().message());
    m.abandonHandoverResume(d.dir);
    return false;
  }
  // 9.
  d.detachAllLeases();
  logf("auto-update: restarting into v{}", *latest);
  shutdown();
  return true;
}

void selfUpdateLoop(Manager& m, const std::string& version, const std::function<void()>& shutdown,
                    const SelfUpdateDeps& deps) {
  if (updatesDisabled(version)) return;
  auto owner = deps.packageOwner ? deps.packageOwner() : update::currentPackageOwner();
  if (owner) {
    logf("auto-update: off, the package manager ({}) owns this vdft; update with '{}'", owner->manager,
         owner->updateCommand);
    return;
  }
  Signal& stop = m.stopUpdate();
  if (stop.waitFor(deps.timing.firstCheck)) return;
  for (;;) {
    maybeSelfUpdate(m, version, shutdown, deps);
    if (stop.waitFor(deps.timing.every)) return;
  }
}

}  // namespace vdft::daemon
