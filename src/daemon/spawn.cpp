// Starting a detached daemon process, waiting for it to answer, and the logon supervisor.
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "config/paths.hpp"
#include "daemon/handover.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/remote.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#ifdef _WIN32
#include "platform/windows.hpp"
#endif

namespace vdft::daemon {

namespace {

struct SpawnTarget {
  std::string exe, dir;
};

// The executable a detached daemon runs and its configuration directory, made if missing.
Result<SpawnTarget> spawnTarget(const SpawnOptions& opts) {
  SpawnTarget t{opts.executable, opts.dir.empty() ? config::Dir() : opts.dir};
  if (t.exe.empty()) {
    auto p = platform::runningExecutable();
    if (!p) return fail(p.error());
    t.exe = *p;
  }
  (void)mkdirAll(t.dir, 0700);
  return t;
}

}  // namespace

#ifdef _WIN32
Result<int> spawnDaemonProcess(const std::vector<std::string>& args, const SpawnOptions& opts) {
  auto target = spawnTarget(opts);
  if (!target) return fail(target.error());
  const auto& [exe, dir] = *target;
  // The daemon's output goes to its log; input is the null device. Only these two handles
  // are inherited.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE log = ::CreateFileW(platform::widen(ipc::logPath(dir)).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE out = log != INVALID_HANDLE_VALUE ? log : nul;
  std::vector<HANDLE> handles;
  for (HANDLE h : {nul, log})
    if (h != INVALID_HANDLE_VALUE) handles.push_back(h);

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                   (handles.empty() || ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                                  handles.data(), handles.size() * sizeof(HANDLE),
                                                                  nullptr, nullptr));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = haveAttrs ? attrs : nullptr;

  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = platform::widen(platform::windowsCommandLine(argv));
  PROCESS_INFORMATION pi{};
  // No console of ours (a closed window or Ctrl+C in it does not reach the daemon) and a
  // process group of its own.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL ok = ::CreateProcessW(platform::widen(exe).c_str(), cmd.data(), nullptr, nullptr, haveAttrs && !handles.empty(),
                             flags, nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD err = ok ? 0 : ::GetLastError();
  if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : handles) ::CloseHandle(h);
  if (!ok) return fail(platform::windowsError("start daemon process " + exe, err));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}
#else
namespace {

// Marks every descriptor from 3 up close-on-exec so the daemon inherits nothing of ours.
void closeInheritedFds() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

void writeAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// What the helpers of a detached start tell the parent through the pipe, one record each.
struct SpawnNote {
  char kind;  // 'p': the daemon's pid, from the intermediate child; 'e': exec's errno, from the daemon
  int value;
};

}  // namespace

Result<int> spawnDaemonProcess(const std::vector<std::string>& args, const SpawnOptions& opts) {
  auto target = spawnTarget(opts);
  if (!target) return fail(target.error());
  const auto& [exe, dir] = *target;
  int logFd = ::open(ipc::logPath(dir).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  std::vector<std::string> argvStore;
  argvStore.push_back(exe);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The intermediate child writes the daemon's pid here; the daemon reports a failed exec
  // through it, and a successful exec closes its end.
  int notePipe[2];
  if (::pipe2(notePipe, O_CLOEXEC) != 0) {
    int e = errno;
    if (logFd >= 0) ::close(logFd);
    return fail(systemError("start daemon process", e));
  }

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(notePipe[0]);
    ::close(notePipe[1]);
    if (logFd >= 0) ::close(logFd);
    return fail(systemError("fork", e));
  }
  if (child == 0) {
    // Intermediate child: a new session, then a grandchild that nobody has to reap.
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) {
      if (grand > 0) {
        SpawnNote note{'p', static_cast<int>(grand)};
        writeAll(notePipe[1], &note, sizeof note);
      }
      ::_exit(grand < 0 ? 1 : 0);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) ::dup2(devnull, 0);
    int out = logFd >= 0 ? logFd : devnull;
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    closeInheritedFds();
    ::execv(exe.c_str(), argv.data());
    SpawnNote note{'e', errno};
    writeAll(notePipe[1], &note, sizeof note);
    ::_exit(127);
  }

  ::close(notePipe[1]);
  if (logFd >= 0) ::close(logFd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = 0, execErr = 0;
  for (;;) {
    SpawnNote note{};
    ssize_t n = ::read(notePipe[0], &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof note)) break;
    if (note.kind == 'p') pid = note.value;
    if (note.kind == 'e') execErr = note.value;
  }
  ::close(notePipe[0]);
  if (execErr != 0) return fail(systemError("exec " + exe, execErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork: could not detach the daemon process");
  return pid;
}
#endif

Status spawnDetached(const SpawnOptions& opts) {
  if (auto pid = spawnDaemonProcess({"daemon", "--detached"}, opts); !pid) return fail(pid.error());
  return {};
}

Result<int> spawnHandoff(const std::string& key, const SpawnOptions& opts) {
  return spawnDaemonProcess({"daemon", "--detached", "--handoff", std::string(kHandoffKeyFlag) + key}, opts);
}

Status ensureRunning(const SpawnOptions& opts) {
  std::string dir = opts.dir.empty() ? config::Dir() : opts.dir;
  auto ping = [&] { return ipc::ping(dir, opts.ipc).has_value(); };
  auto first = ipc::ping(dir, opts.ipc);
  if (first) return {};
  // A daemon that holds its connection open but stays silent (stopped, hung) still owns its
  // tunnels and leases; a second one beside it would fight over them.
  if (first.error().is("not_responding")) return fail(first.error());
  auto pid = spawnDaemonProcess({"daemon", "--detached"}, opts);
  if (!pid) return fail(Error::wrap("start daemon", pid.error()));
  // The daemon it started may first wait for the daemon lock, held by one that is going away
  // (a refresh's old daemon, a hand-over's predecessor) or still starting, for up to the
  // hand-over wait: while it lives, it is waited for as long as it may take.
  const auto started = std::chrono::steady_clock::now();
  const auto ready = started + opts.timing.readyWait;
  const auto lockWait = ready + opts.timing.handoffWait;
  for (;;) {
    std::this_thread::sleep_for(opts.timing.readyPoll);
    if (ping()) return {};
    const bool alive = *pid > 0 && !platform::processExited(*pid);
    if (std::chrono::steady_clock::now() >= (alive ? lockWait : ready)) break;
  }
  return fail("daemon did not become ready");
}

Status supervise(Signal& ctx, const std::string& version, std::chrono::milliseconds interval, const PingFn& ping,
                 const RunFn& runFn) {
  while (!ctx.fired()) {
    if (!ping()) {
      auto st = runFn(version, false);
      if (st) return {};
      logf("supervised daemon failed: {}; retrying", st.error().message());
    }
    if (ctx.waitFor(interval)) return {};
  }
  return {};
}

Status Supervise(const std::string& version) {
  static Signal background;  // never fires: the logon task runs until the session ends
  return supervise(
      background, version, DaemonTiming{}.superviseInterval, [] { return ipc::ping().has_value(); },
      [](const std::string& v, bool handoff) { return run(v, handoff, daemonRunOptions(v)); });
}

}  // namespace vdft::daemon
