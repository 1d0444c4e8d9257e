#include "platform/process.hpp"

#include "base/file.hpp"
#include "platform/system_program.hpp"

#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows.hpp"
#else
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;
#endif

namespace vdft::platform {

std::string windowsQuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless they precede a quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : args) {
    if (!out.empty()) out += ' ';
    out += windowsQuoteArg(a);
  }
  return out;
}

#ifndef _WIN32

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::string_view input, ProcessOptions) {
  if (argv.empty()) return fail("run: no program given");
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(systemError("run " + argv[0], errno));
  int inPipe[2] = {-1, -1};
  if (!input.empty() && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail(systemError("run " + argv[0], err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inPipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (rc != 0) {
    ::close(outPipe[0]);
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    return fail(systemError("run " + argv[0], rc));
  }

  // The input is written beside the reader so a child that answers before reading all of
  // it cannot block us.
  std::thread writer;
  if (inPipe[1] >= 0) {
    writer = std::thread([fd = inPipe[1], input] {
      // A child that exits early must not kill us: SIGPIPE stays pending on this thread only.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(fd, input.data() + off, input.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }

  ProcessResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outPipe[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(outPipe[0]);
  if (writer.joinable()) writer.join();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait for " + argv[0], errno));
  }
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return res;
}

bool terminateProcess(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

int ownProcessId() { return static_cast<int>(::getpid()); }

bool processExited(int pid) {
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Still in the process table: a zombie has ended all the same. Its state follows the
  // command name in parentheses, which may itself contain ") ".
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(") ");
  return close != std::string::npos && close + 2 < stat->size() && ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

#else

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// An inheritable pipe end for the child and a private one for us.
bool makePipe(Handle& childEnd, Handle& ourEnd, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  childEnd.h = childReads ? r : w;
  ourEnd.h = childReads ? w : r;
  SetHandleInformation(ourEnd.h, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::string_view input, ProcessOptions options) {
  if (argv.empty()) return fail("run: no program given");
  std::string what = "run " + argv[0];
  // CreateProcess would look for a bare name in the current directory first.
  std::vector<std::string> args = argv;
  if (!isProgramPath(args[0])) args[0] = systemProgram(args[0]);
  if (args[0].empty()) return fail(what + ": not a program of the system directory");
  Handle outRead, outWrite, inRead, inWrite;
  if (!makePipe(outWrite, outRead, false)) return fail(lastWindowsError(what));
  if (!input.empty()) {
    if (!makePipe(inRead, inWrite, true)) return fail(lastWindowsError(what));
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    inRead.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (inRead.h == INVALID_HANDLE_VALUE) return fail(lastWindowsError(what));
  }

  // Only the child's own three handles are inherited, so a process started at the same time
  // by another thread cannot keep our pipe open.
  HANDLE inherit[2] = {inRead.h, outWrite.h};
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

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = inRead.h;
  si.StartupInfo.hStdOutput = outWrite.h;
  si.StartupInfo.hStdError = outWrite.h;
  si.lpAttributeList = attrs;
  std::wstring cmdline = widen(windowsCommandLine(args));
  PROCESS_INFORMATION pi{};
  const DWORD console = options.shareConsole ? 0 : CREATE_NO_WINDOW;
  if (!CreateProcessW(widen(args[0]).c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                      console | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return fail(lastWindowsError(what));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  outWrite.reset();
  inRead.reset();

  std::thread writer;
  if (inWrite.h != nullptr) {
    writer = std::thread([&inWrite, input] {
      std::size_t off = 0;
      while (off < input.size()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - off, 1 << 20));
        if (!WriteFile(inWrite.h, input.data() + off, chunk, &n, nullptr) || n == 0) break;
        off += n;
      }
      inWrite.reset();
    });
  }

  ProcessResult res;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(outRead.h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    res.output.append(buf, n);
  }
  if (writer.joinable()) writer.join();
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return fail(lastWindowsError("wait for " + argv[0]));
  res.exitCode = static_cast<int>(code);
  return res;
}

bool terminateProcess(int pid) {
  if (pid < 1) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool done = TerminateProcess(h, 1) != 0;
  CloseHandle(h);
  return done;
}

int ownProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

bool processExited(int pid) {
  if (pid < 1) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

#endif

}  // namespace vdft::platform
