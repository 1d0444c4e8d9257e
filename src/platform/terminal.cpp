#include "platform/terminal.hpp"

#ifdef _WIN32
#include "platform/socket_os.hpp"  // Winsock's headers before windows.h

#include <windows.h>
#include <io.h>

#include <iostream>

#include "base/win_text.hpp"
#include "platform/process.hpp"
#include "platform/system_program.hpp"

namespace vdft::platform {

namespace {
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
}  // namespace

bool isConsole(int fd) {
  if (fd < 0) return false;
  HANDLE h = osHandle(fd);
  DWORD mode = 0;
  // -2: a standard stream the process was started without.
  return h != INVALID_HANDLE_VALUE && h != reinterpret_cast<HANDLE>(-2) && ::GetConsoleMode(h, &mode) != 0;
}

std::string consoleModeListing() {
  // A console program started without a console would get a window of its own.
  HANDLE con = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return {};
  ::CloseHandle(con);
  // The program itself, not "cmd /c mode": the command interpreter would look for "mode" in
  // the current directory first.
  auto r = runProcess({systemProgram("mode"), "con"}, {}, ProcessOptions{.shareConsole = true});
  return r && r->exitCode == 0 ? r->output : std::string();
}

int consoleWidth(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(osHandle(fd), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::optional<std::string> readLineNoEcho() {
  if (!isConsole(0)) return std::nullopt;
  HANDLE in = osHandle(0);
  DWORD old = 0;
  if (!::GetConsoleMode(in, &old)) return std::nullopt;
  ::SetConsoleMode(in, (old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  std::string line;
  std::getline(std::cin, line);
  ::SetConsoleMode(in, old);
  std::cout << "\n" << std::flush;  // the Enter that was not echoed
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<std::string> args = argv;
  if (!isProgramPath(args[0])) args[0] = systemProgram(args[0]);
  if (args[0].empty()) return false;
  std::wstring app = widen(args[0]);
  std::wstring cmd = widen(windowsCommandLine(args));
  // The window it opens (a browser's, for the URL handler) shows as usual: a hidden start
  // would be handed on to it. Without a console of its own nothing flashes up.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles inherited, no console of ours, its own process group.
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

int waitReadable(int fd, std::chrono::milliseconds timeout) {
  HANDLE h = osHandle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE: {
      for (;;) {
        DWORD avail = 0;
        // A closed pipe counts as readable: the read then sees the end.
        if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) return 1;
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        ::Sleep(20);
      }
    }
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      if (!::GetConsoleMode(h, &mode)) return 1;  // the null device and the like
      // The console's handle is signalled by any input event; only a key press with a
      // character means a line is being typed. Other events are taken off the queue.
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        if (::WaitForSingleObject(h, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) return 0;
        INPUT_RECORD rec;
        DWORD n = 0;
        if (!::PeekConsoleInputW(h, &rec, 1, &n)) return -1;
        if (n == 0) continue;
        if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown && rec.Event.KeyEvent.uChar.UnicodeChar != 0) {
          return 1;
        }
        ::ReadConsoleInputW(h, &rec, 1, &n);
      }
    }
    default:
      return 1;  // files are always readable
  }
}

void prepareConsole() {
  initSockets();
  // UTF-8 in and out, and the escape sequences of the live views and the dashboard.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
      ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
    }
  }
}

}  // namespace vdft::platform

#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <thread>

extern char** environ;

namespace vdft::platform {

bool isConsole(int fd) { return ::isatty(fd) == 1; }

std::string consoleModeListing() { return {}; }  // no console mode command here

int consoleWidth(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::optional<std::string> readLineNoEcho() {
  termios old{};
  if (!isConsole(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &old) != 0) return std::nullopt;
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string line;
  std::getline(std::cin, line);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  return line;
}

bool spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reaped in the background so a long-running caller leaves no zombie behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace vdft::platform
#endif
