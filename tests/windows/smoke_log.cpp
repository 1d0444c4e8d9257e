// The daemon log's rotation on Windows: a child started as the front end starts a daemon
// (standard output and standard error on one inherited handle of daemon.log) logs past the
// size limit while this process reads the log, the way the program reads files, or holds it
// the way another program does (no delete sharing).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/process.hpp"
#include "platform/windows.hpp"
#include "smoke_check.hpp"

namespace smoke {

namespace {

using namespace vdft;

constexpr char kEarlier[] = "2027/01/01 00:00:00 from an earlier run";
constexpr char kStdoutLine[] = "standard output after the rotations";

HANDLE event(const std::string& tag, const char* which, bool create) {
  std::wstring name = platform::widen("Local\\vdft-smoke-log-" + tag + "-" + which);
  return create ? CreateEventW(nullptr, TRUE, FALSE, name.c_str()) : OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  auto text = readFile(path);
  if (!text) return out;
  for (std::string& l : split(*text, "\n")) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The numbers of the test's lines in `path`, in file order.
std::vector<int> lineNumbers(const std::string& path) {
  std::vector<int> out;
  for (const auto& l : lines(path)) {
    auto at = l.find("line ");
    if (at != std::string::npos && l.find(" of the rotation test") != std::string::npos) out.push_back(std::stoi(l.substr(at + 5, 4)));
  }
  return out;
}

// Whether `numbers` run from some n up to `last` without a gap.
bool consecutiveTo(const std::vector<int>& numbers, int last) {
  if (numbers.empty() || numbers.back() != last) return false;
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] != numbers[i - 1] + 1) return false;
  return true;
}

// Runs this program as "--log-child <mode> <path> <count> <tag>" with the log as its standard
// output and standard error, detached as the front end starts a daemon (a console program
// given a hidden console instead gets, under Wine, a console host that inherits the log's
// handle and keeps the first file open); the process handle or null.
HANDLE startLogChild(const std::string& self, const std::string& mode, const std::string& path, int count,
                     const std::string& tag) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE log = CreateFileW(platform::widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (log == INVALID_HANDLE_VALUE || nul == INVALID_HANDLE_VALUE) return nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = log;
  si.hStdError = log;
  std::wstring cmd = platform::widen(platform::windowsCommandLine({self, "--log-child", mode, path, std::to_string(count), tag}));
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(platform::widen(self).c_str(), cmd.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                           nullptr, &si, &pi);
  CloseHandle(log);
  CloseHandle(nul);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

int finish(HANDLE process) {
  if (process == nullptr) return -1;
  DWORD code = 1000;
  if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) TerminateProcess(process, 1001);
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

std::string freshDir() {
  auto dir = std::filesystem::temp_directory_path() / ("vdft-smoke-log-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

}  // namespace

int logChildRole(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "--log-child") return -1;
  const std::string mode = argv[2], path = argv[3], tag = argv[5];
  const int count = std::stoi(argv[4]);
  if (!rotateStandardErrorAt(path, {.maxBytes = 1000, .keep = 2})) return 10;
  HANDLE rotated = event(tag, "rotated", false), released = event(tag, "released", false);
  bool told = mode != "handshake";
  for (int i = 0; i < count; ++i) {
    logf("line {:04d} of the rotation test", i);
    // The first rotation is done: the parent looks at the file it reads, then lets us go on.
    if (!told && fileExists(path + ".1")) {
      told = true;
      SetEvent(rotated);
      if (WaitForSingleObject(released, 60000) != WAIT_OBJECT_0) return 12;
    }
  }
  std::printf("%s\n", kStdoutLine);
  std::fflush(stdout);
  if (mode == "handshake") {
    // Nothing of this process still holds a file it moved aside: no sharing at all is granted.
    HANDLE h = CreateFileW(platform::widen(path + ".1").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 11;
    CloseHandle(h);
  }
  return 0;
}

void logRotationChecks(const std::string& self) {
  const std::string dir = freshDir();
  const std::string path = dir + "\\daemon.log";

  // A reader of the program's own kind has the log open when it is moved aside: the move
  // goes ahead, the reader still reads the old lines, and standard output follows standard
  // error into each new file.
  check(writeFile(path, std::string(kEarlier) + "\r\n", 0600).has_value(), "write the earlier log");
  int reader = os::openFile(path, O_RDONLY, 0);
  check(reader >= 0, "a reader opens the log");
  HANDLE rotated = event("handshake", "rotated", true), released = event("handshake", "released", true);
  HANDLE child = startLogChild(self, "handshake", path, 200, "handshake");
  check(child != nullptr, "start the logging child");
  bool first = child != nullptr && WaitForSingleObject(rotated, 60000) == WAIT_OBJECT_0;
  check(first, "the log was rotated while a reader had it open");
  if (first && reader >= 0) {
    std::string seen;
    char buf[4096];
    for (int n; (n = _read(reader, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    check(seen.starts_with(kEarlier) && seen.find("line 0000 of the rotation test") != std::string::npos,
          "the reader reads the moved file on: " + seen.substr(0, 120));
  }
  if (reader >= 0) _close(reader);
  SetEvent(released);
  int rc = finish(child);
  check(rc == 0, "the logging child (exit " + std::to_string(rc) + ", 11: it still held a moved file)");
  check(fileExists(path + ".1") && fileExists(path + ".2") && !fileExists(path + ".3"), "daemon.log, .1 and .2 kept, no .3");
  std::vector<int> kept;
  for (const auto& p : {path + ".2", path + ".1", path}) {
    for (int n : lineNumbers(p)) kept.push_back(n);
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    check(!ec && size <= 1000u + 64u, p + " holds at most the limit and one line");
  }
  std::string dump;
  for (const auto& p : {path + ".2", path + ".1", path}) {
    dump += "\n" + p + ":";
    for (int n : lineNumbers(p)) dump += " " + std::to_string(n);
  }
  check(kept.size() > 30 && consecutiveTo(kept, 199), "the kept files hold the newest lines without a gap: " +
                                                          std::to_string(kept.size()) + " lines" + dump);
  auto newest = lines(path);
  check(!newest.empty() && newest.back() == kStdoutLine, "standard output writes to the newest file: " +
                                                             (newest.empty() ? std::string("(empty)") : newest.back()));
  CloseHandle(rotated);
  CloseHandle(released);

  // Another program holds the log without delete sharing: the move is refused, the log grows
  // on and keeps every line.
  for (const auto& p : {path, path + ".1", path + ".2"}) (void)removeFile(p);
  check(writeFile(path, std::string(kEarlier) + "\r\n", 0600).has_value(), "write the earlier log again");
  HANDLE holder = CreateFileW(platform::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  check(holder != INVALID_HANDLE_VALUE, "another program holds the log");
  rc = finish(startLogChild(self, "plain", path, 60, "refused"));
  if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
  check(rc == 0, "the logging child beside a holder (exit " + std::to_string(rc) + ")");
  auto all = lineNumbers(path);
  check(!fileExists(path + ".1") && all.size() == 60 && consecutiveTo(all, 59),
        "a refused rotation loses no line: " + std::to_string(all.size()) + " lines, .1 " +
            (fileExists(path + ".1") ? "made" : "not made"));

  // A reader (a virus scanner, say) holds the oldest file with delete sharing: where its
  // removal stays pending until the reader lets go (Wine; Windows before 10 1809), the name
  // is still taken and daemon.log.1 cannot move on. Moving daemon.log over it then would lose
  // its lines: the turn is skipped. Where the name goes at once, the files move as usual.
  for (const auto& p : {path, path + ".1", path + ".2"}) (void)removeFile(p);
  const std::string keptLine = "2027/01/01 00:00:00 kept";
  check(writeFile(path + ".2", "2027/01/01 00:00:00 oldest\r\n", 0600).has_value() &&
            writeFile(path + ".1", keptLine + "\r\n", 0600).has_value() &&
            writeFile(path, std::string(kEarlier) + "\r\n", 0600).has_value(),
        "write an earlier log and two kept files");
  int oldest = os::openFile(path + ".2", O_RDONLY, 0);
  check(oldest >= 0, "a reader holds daemon.log.2");
  // One rotation's worth of lines: 25 lines of 57 bytes cross the limit once.
  rc = finish(startLogChild(self, "plain", path, 25, "pending"));
  if (oldest >= 0) _close(oldest);
  check(rc == 0, "the logging child beside a reader of daemon.log.2 (exit " + std::to_string(rc) + ")");
  std::vector<int> numbers;
  bool keptThere = false;
  for (const auto& p : {path + ".2", path + ".1", path}) {
    for (int n : lineNumbers(p)) numbers.push_back(n);
    for (const auto& l : lines(p)) keptThere = keptThere || l == keptLine;
  }
  check(keptThere && numbers.size() == 25 && consecutiveTo(numbers, 24),
        "no kept line is overwritten while the oldest file's removal is pending: " + std::string(keptThere ? "" : "the kept line is lost, ") +
            std::to_string(numbers.size()) + " of 25 lines");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace smoke
