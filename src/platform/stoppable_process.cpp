#include "platform/stoppable_process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace vdft::platform {

#ifndef _WIN32

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<StoppableRun> runProcessUntil(const std::vector<std::string>& argv, Signal& stop, std::chrono::milliseconds grace) {
  if (argv.empty()) return fail("run: no program given");
  const std::string what = "run " + argv[0];
  int out[2], wake[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(systemError(what, errno));
  Fd outRead{out[0]}, outWrite{out[1]};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(systemError(what, errno));
  Fd wakeRead{wake[0]}, wakeWrite{wake[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 2);
  // A group of its own, so that ending it also ends anything it started.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attrs, 0);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attrs, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  ::close(outWrite.fd);
  outWrite.fd = -1;
  if (rc != 0) return fail(systemError(what, rc));

  // The child is signalled only while it has not been reaped: its pid (and group) cannot
  // belong to another process before that. The callback may still be running when the
  // subscription is dropped, so all it touches is shared with it.
  struct Shared {
    std::mutex mu;
    bool reaped = false;
    std::atomic<bool> stopped{false};
    int wakeFd = -1;
    ~Shared() {
      if (wakeFd >= 0) ::close(wakeFd);
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->wakeFd = std::exchange(wakeWrite.fd, -1);
  std::uint64_t sub = stop.subscribe([shared, pid] {
    std::lock_guard lock(shared->mu);
    if (shared->reaped) return;
    shared->stopped = true;
    // Asked first: an update ended this way removes its temporary files.
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    char b = 1;
    (void)!::write(shared->wakeFd, &b, 1);
  });
  auto& stopped = shared->stopped;

  StoppableRun run;
  char buf[4096];
  auto readSome = [&]() -> bool {  // false at the end of the output
    ssize_t got = ::read(outRead.fd, buf, sizeof buf);
    if (got > 0) run.result.output.append(buf, static_cast<std::size_t>(got));
    return got > 0 || (got < 0 && errno == EINTR);
  };
  for (bool open = true; open && !stopped.load();) {
    pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {wakeRead.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // stopped
    if (fds[0].revents == 0) continue;
    open = readSome();
  }
  if (stopped.load()) {
    // The grace: its output is still taken while it winds down, then whatever is left of
    // its group is killed.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool open = true;
    for (;;) {
      siginfo_t peek{};
      peek.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &peek, WEXITED | WNOHANG | WNOWAIT) == 0 && peek.si_pid == pid) {
        // Ended: what it wrote last is still in the pipe, taken without waiting for more.
        for (pollfd p{outRead.fd, POLLIN, 0}; open && ::poll(&p, 1, 0) > 0; p.revents = 0) open = readSome();
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{open ? outRead.fd : -1, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (n > 0 && open) open = readSome();
    }
    std::lock_guard lock(shared->mu);
    // Not reaped yet, so neither its pid nor its group can name another process.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  // Ended (or about to be): wait without reaping, mark it, then reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  {
    std::lock_guard lock(shared->mu);
    shared->reaped = true;
  }
  stop.unsubscribe(sub);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait for " + argv[0], errno));
  }
  run.stopped = stopped.load();
  run.result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

#else

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

Result<StoppableRun> runProcessUntil(const std::vector<std::string>& argv, Signal& stop, std::chrono::milliseconds) {
  // No grace here: a windowless child has no console to be asked through, so it is ended.
  if (argv.empty()) return fail("run: no program given");
  const std::string what = "run " + argv[0];
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle outRead, outWrite, nul;
  // The output pipe is a named one whose reading end is overlapped: the read can then be
  // given up when a stop comes, even if something outside the child's job still holds the
  // writing end.
  static std::atomic<unsigned> serial{0};
  const std::wstring pipeName =
      widen("\\\\.\\pipe\\vdft-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++));
  outRead.h = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
  if (outRead.h == INVALID_HANDLE_VALUE) return fail(lastWindowsError(what));
  outWrite.h = CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (outWrite.h == INVALID_HANDLE_VALUE) return fail(lastWindowsError(what));
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return fail(lastWindowsError(what));

  // Only the child's own handles are inherited, so a process started at the same time by
  // another thread cannot keep our pipe open.
  HANDLE inherit[2] = {nul.h, outWrite.h};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(lastWindowsError(what));
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    return fail(lastWindowsError(what));
  }
  // The child and whatever it starts share one job, ended as a whole by a stop, and also
  // when this function returns (kill on close): nothing of it outlives the call.
  Handle job;
  job.h = CreateJobObjectW(nullptr, nullptr);
  if (job.h != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = outWrite.h;
  si.StartupInfo.hStdError = outWrite.h;
  si.lpAttributeList = attrs;
  std::wstring cmdline = widen(windowsCommandLine(argv));
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  if (!CreateProcessW(widen(argv[0]).c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(lastWindowsError(what));
  }
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  if (job.h != nullptr && !AssignProcessToJobObject(job.h, process.h)) job.reset();  // then the child alone
  ResumeThread(thread.h);
  outWrite.reset();
  nul.reset();

  // The callback may still be running when the subscription is dropped: it acts only until
  // the child is marked done, which happens before its handles are closed.
  Handle stopped, readDone;
  stopped.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  readDone.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopped.h == nullptr || readDone.h == nullptr) {
    if (job.h != nullptr) TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);
    return fail(lastWindowsError(what));
  }
  struct Shared {
    std::mutex mu;
    bool done = false;
    std::atomic<bool> stopped{false};
    HANDLE child = nullptr, job = nullptr, event = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  shared->child = process.h;
  shared->job = job.h;
  shared->event = stopped.h;
  std::uint64_t sub = stop.subscribe([shared] {
    std::lock_guard lock(shared->mu);
    if (shared->done) return;
    shared->stopped = true;
    if (shared->job != nullptr) TerminateJobObject(shared->job, 1);
    TerminateProcess(shared->child, 1);
    SetEvent(shared->event);
  });
  StoppableRun run;
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = readDone.h;
    ResetEvent(readDone.h);
    DWORD n = 0;
    if (!ReadFile(outRead.h, buf, sizeof buf, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) break;  // every writer has gone
      HANDLE waits[2] = {readDone.h, stopped.h};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        // Stopped: the rest of the output does not matter. The read is cancelled and its
        // end awaited, since it writes into `ov` and `buf`.
        CancelIoEx(outRead.h, &ov);
        GetOverlappedResult(outRead.h, &ov, &n, TRUE);
        break;
      }
    }
    if (!GetOverlappedResult(outRead.h, &ov, &n, FALSE) || n == 0) break;
    run.result.output.append(buf, n);
  }
  WaitForSingleObject(process.h, INFINITE);
  {
    std::lock_guard lock(shared->mu);
    shared->done = true;
  }
  stop.unsubscribe(sub);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return fail(lastWindowsError("wait for " + argv[0]));
  run.result.exitCode = static_cast<int>(code);
  run.stopped = shared->stopped.load();
  return run;
}

#endif

}  // namespace vdft::platform
