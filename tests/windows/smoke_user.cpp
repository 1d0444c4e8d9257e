// Windows as its users meet it: a save while another process reads the file, system programs
// started by their full path even when a file of the same name lies in the current directory,
// and the console test (a console is one, NUL is not); smoke_sockets.cpp adds the sockets. The holders and readers of a file are this program
// started again in a child role; copies of it named after system programs are the planted
// programs, which leave a mark beside themselves when they run.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/error_text.hpp"
#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/strings.hpp"
#include "platform/process.hpp"
#include "platform/system_program.hpp"
#include "platform/terminal.hpp"
#include "platform/windows.hpp"
#include "smoke_check.hpp"

namespace smoke {

namespace {

using namespace vdft;
using namespace std::chrono_literals;

std::string freshDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("vdft-smoke-" + tag + "-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

std::string systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return platform::narrow(std::wstring_view(buf, n));
}

// The mark a planted copy leaves beside itself.
std::string markOf(const std::string& dir, const std::string& program) { return dir + "\\" + program + ".ran"; }

HANDLE namedEvent(const std::string& tag, const char* which, bool create) {
  std::wstring name = platform::widen("Local\\vdft-smoke-" + tag + "-" + which);
  return create ? CreateEventW(nullptr, TRUE, FALSE, name.c_str()) : OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
}

// A child process holding (or reading) a file until told to let go.
class Child {
 public:
  Child(const std::string& self, std::vector<std::string> args, const std::string& name)
      : tag_(name + "-" + std::to_string(GetCurrentProcessId())),
        held_(namedEvent(tag_, "held", true)),
        release_(namedEvent(tag_, "release", true)) {
    args.insert(args.begin(), self);
    args.push_back(tag_);
    thread_ = std::thread([this, args] {
      auto r = platform::runProcess(args);
      exitCode_ = r ? r->exitCode : -1;
      output_ = r ? r->output : r.error().message();
    });
  }
  ~Child() {
    release();
    if (thread_.joinable()) thread_.join();
    CloseHandle(held_);
    CloseHandle(release_);
  }
  bool waitHeld() { return WaitForSingleObject(held_, 60000) == WAIT_OBJECT_0; }
  void release() { SetEvent(release_); }
  // Lets go and waits for the child; its exit code.
  int finish() {
    release();
    if (thread_.joinable()) thread_.join();
    return exitCode_;
  }
  const std::string& output() const { return output_; }

 private:
  std::string tag_;  // names the events, apart from those of another run
  HANDLE held_, release_;
  std::thread thread_;
  int exitCode_ = -1;
  std::string output_;
};

// --hold shared|nodelete <path> <tag>: opens the file the way the program reads (read, write
// and delete sharing) or the way the C runtime's _wopen does (no delete sharing), says so,
// and keeps it open until released.
int holdRole(const std::string& how, const std::string& path, const std::string& tag) {
  HANDLE held = namedEvent(tag, "held", false), release = namedEvent(tag, "release", false);
  if (held == nullptr || release == nullptr) return 3;
  int fd = -1;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (how == "shared") {
    fd = os::openFile(path, O_RDONLY, 0);
  } else {
    h = CreateFileW(platform::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  }
  if (fd < 0 && h == INVALID_HANDLE_VALUE) return 4;
  SetEvent(held);
  WaitForSingleObject(release, 60000);
  if (fd >= 0) _close(fd);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 0;
}

// --read-loop <path> <tag>: reads the file over and over, as the dashboard before every
// redraw and the daemon's reload do, until released; every read must see a whole file.
int readLoopRole(const std::string& path, const std::string& tag) {
  HANDLE held = namedEvent(tag, "held", false), release = namedEvent(tag, "release", false);
  if (held == nullptr || release == nullptr) return 3;
  int reads = 0, bad = 0;
  do {
    auto text = readFile(path);
    ++reads;
    if (!text || !text->starts_with("{\"n\": ") || !text->ends_with("}")) {
      if (++bad <= 3) std::cout << "bad read: " << (text ? *text : text.error().message()) << "\n";
    }
    if (reads == 1) SetEvent(held);
  } while (WaitForSingleObject(release, 0) != WAIT_OBJECT_0);
  std::cout << reads << " reads\n";
  return bad == 0 ? 0 : 2;
}

void fileSharingChecks(const std::string& self) {
  std::string dir = freshDir("sharing");
  std::string path = dir + "\\credentials.json";
  check(writeFileAtomic(path, "{\"n\": 0}", 0600).has_value(), "write the first file");
  auto content = [&] { auto t = readFile(path); return t ? *t : t.error().message(); };

  // A reader of the program's own kind holds the file across the save: Windows 10 replaces it
  // at once by the POSIX rename, without a single pause; where the system cannot (Wine), the
  // retry outlasts the reader, which lets go as soon as the save has been refused once.
  {
    Child reader(self, {"--hold", "shared", path}, "shared");
    check(reader.waitHeld(), "a reader holds the file");
    int pauses = 0;
    RenameRetry retry{.limit = 30s, .firstPause = 1ms, .maxPause = 50ms, .pause = [&](std::chrono::milliseconds p) { ++pauses; reader.release(); Sleep(static_cast<DWORD>(p.count())); }};
    auto saved = writeFileAtomic(path, "{\"n\": 1}", 0600, {}, retry);
    check(saved.has_value(), "a save while a reader holds the file: " + (saved ? std::string() : saved.error().message()));
    if (underWine()) {
      std::cout << "under Wine: the save beside a reader took " << pauses << " pause(s) (no POSIX rename there)\n";
    } else {
      check(pauses == 0, "the save replaced the held file at once, by the POSIX rename: " + std::to_string(pauses) + " pause(s)");
    }
    check(content() == "{\"n\": 1}" && !fileExists(path + ".tmp"), "the new file is in place: " + content());
    check(reader.finish() == 0, "the reader ran: " + reader.output());
  }
  // A holder without delete sharing (another program) blocks every rename until it lets go;
  // the save waits for that.
  {
    Child holder(self, {"--hold", "nodelete", path}, "nodelete");
    check(holder.waitHeld(), "another program holds the file");
    int pauses = 0;
    RenameRetry retry{.limit = 30s, .firstPause = 1ms, .maxPause = 50ms, .pause = [&](std::chrono::milliseconds p) { ++pauses; holder.release(); Sleep(static_cast<DWORD>(p.count())); }};
    auto saved = writeFileAtomic(path, "{\"n\": 2}", 0600, {}, retry);
    check(saved.has_value() && pauses > 0, "a save waits for a holder without delete sharing (" + std::to_string(pauses) +
                                               " pauses): " + (saved ? std::string() : saved.error().message()));
    check(content() == "{\"n\": 2}", "the file saved after the wait: " + content());
    check(holder.finish() == 0, "the holder ran: " + holder.output());
  }
  // One that never lets go: the save gives up within its limit and loses nothing.
  {
    Child holder(self, {"--hold", "nodelete", path}, "stuck");
    check(holder.waitHeld(), "another program holds the file for good");
    std::chrono::milliseconds waited{0};
    RenameRetry retry{.limit = 100ms, .firstPause = 1ms, .maxPause = 50ms, .pause = [&](std::chrono::milliseconds p) { waited += p; Sleep(static_cast<DWORD>(p.count())); }};
    auto saved = writeFileAtomic(path, "{\"n\": 3}", 0600, {}, retry);
    check(!saved && saved.error().is("busy") && waited == 100ms,
          "a target that stays busy fails the save after the limit: " + (saved ? std::string("saved") : saved.error().message()));
    check(content() == "{\"n\": 2}" && !fileExists(path + ".tmp"), "the old file stays whole, no .tmp left: " + content());
    check(holder.finish() == 0, "the stuck holder ran: " + holder.output());
  }
  // Saves while another process keeps reading, as the daemon and the dashboard do: none fails.
  {
    Child reader(self, {"--read-loop", path}, "loop");
    check(reader.waitHeld(), "a reading process runs");
    int failed = 0;
    std::string firstError;
    for (int i = 10; i < 110; ++i) {
      auto saved = writeFileAtomic(path, "{\"n\": " + std::to_string(i) + "}", 0600);
      if (!saved && failed++ == 0) firstError = saved.error().message();
    }
    check(failed == 0, std::to_string(failed) + " of 100 saves failed beside a reader: " + firstError);
    int rc = reader.finish();
    check(rc == 0, "every read saw a whole file (exit " + std::to_string(rc) + "): " + reader.output());
  }
  // Logout's delete is not blocked by a reader either.
  {
    Child reader(self, {"--hold", "shared", path}, "delete");
    check(reader.waitHeld(), "a reader holds the file to be deleted");
    auto removed = removeFile(path);
    check(removed.has_value(), "delete while a reader holds the file: " + (removed ? std::string() : removed.error().message()));
    check(reader.finish() == 0, "the reader of the deleted file ran: " + reader.output());
  }
  // Binary, as on Linux: line ends are written and read as they are.
  auto wrote = writeFile(path, "a\nb\r\n", 0600);
  WIN32_FILE_ATTRIBUTE_DATA attrs{};
  bool sized = GetFileAttributesExW(platform::widen(path).c_str(), GetFileExInfoStandard, &attrs) != 0;
  check(wrote && sized && attrs.nFileSizeLow == 5 && content() == "a\nb\r\n", "files are written and read byte for byte");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void systemProgramChecks(const std::string& self) {
  const std::string sys = systemDir();
  check(!sys.empty() && platform::systemProgram("schtasks") == sys + "\\schtasks.exe", "schtasks under " + sys);
  check(platform::systemProgram("powershell.exe") == sys + "\\WindowsPowerShell\\v1.0\\powershell.exe",
        "PowerShell under its own folder: " + platform::systemProgram("powershell.exe"));
  check(fileExists(platform::systemProgram("cmd")) && fileExists(platform::systemProgram("rundll32")),
        "cmd and rundll32 are where the paths say");
  check(platform::urlOpenerCommand("https://example.test/").front() == sys + "\\rundll32.exe", "the URL handler's path");

  // A "cmd.exe" in the current directory and on PATH is not the one started.
  std::string dir = freshDir("planted");
  const std::string planted = dir + "\\cmd.exe";
  check(CopyFileW(platform::widen(self).c_str(), platform::widen(planted).c_str(), FALSE) != 0, "plant cmd.exe");
  wchar_t oldDir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, oldDir);
  std::wstring oldPath(32767, L'\0');
  oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), static_cast<DWORD>(oldPath.size())));
  SetCurrentDirectoryW(platform::widen(dir).c_str());
  SetEnvironmentVariableW(L"PATH", (platform::widen(dir) + L";" + oldPath).c_str());
  auto r = platform::runProcess({"cmd", "/c", "exit 3"});
  SetEnvironmentVariableW(L"PATH", oldPath.c_str());
  SetCurrentDirectoryW(oldDir);
  check(r && r->exitCode == 3, "the system's cmd ran: " + (r ? std::to_string(r->exitCode) : r.error().message()));
  check(!fileExists(markOf(dir, "cmd.exe")), "the planted cmd.exe did not run");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// NUL is a character device, which the C runtime's isatty accepts, but no console.
void consoleTestChecks() {
  int nul = _open("NUL", _O_WRONLY);
  check(nul >= 0 && _isatty(nul) != 0 && !platform::isConsole(nul), "NUL is not a console");
  if (nul >= 0) _close(nul);
  std::string dir = freshDir("console");
  int file = os::openFile(dir + "\\out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(file >= 0 && !platform::isConsole(file), "a file is not a console");
  if (file >= 0) _close(file);
  check(!platform::isConsole(-1), "no descriptor is no console");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int userChildRole(int argc, char** argv) {
  // A planted copy: leave the mark and stop.
  if (auto self = platform::executablePath()) {
    std::string name = toLower(baseName(*self));
    for (const char* program : {"cmd.exe", "mode.exe", "rundll32.exe"}) {
      if (name == program) {
        (void)writeFile(markOf(dirName(*self), program), "ran\n", 0600);
        return 99;
      }
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--hold") return holdRole(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "--read-loop") return readLoopRole(args[1], args[2]);
  return -1;
}

void userChecks(const std::string& self) {
  consoleTestChecks();
  fileSharingChecks(self);
  systemProgramChecks(self);
  socketChecks();
}

// On a console: the standard streams are one, and asking for the console's width starts the
// system's mode command, never a "mode.exe" of the current directory.
void userConsoleChecks(const std::string& self) {
  check(platform::isConsole(0) && platform::isConsole(1), "the console's standard streams are a console");
  std::string dir = freshDir("mode");
  check(CopyFileW(platform::widen(self).c_str(), platform::widen(dir + "\\mode.exe").c_str(), FALSE) != 0,
        "plant mode.exe");
  wchar_t oldDir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, oldDir);
  SetCurrentDirectoryW(platform::widen(dir).c_str());
  std::string listing = platform::consoleModeListing();
  SetCurrentDirectoryW(oldDir);
  check(!fileExists(markOf(dir, "mode.exe")), "the planted mode.exe did not run");
  // Windows has the command; Wine has none, and then the listing is empty.
  bool haveMode = fileExists(platform::systemProgram("mode"));
  check(haveMode ? listing.find(':') != std::string::npos : listing.empty(), "the console mode listing: " + listing);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace smoke
