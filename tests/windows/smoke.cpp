// Checks of the Win32 code paths, built with a cross compiler and run under Wine (or on
// Windows): process launch, the private service's named-pipe client, the token's user, and
// the stand-in service (vdft-private-standin.exe, next to this program) registered, called
// and stopped through the real Service Control Manager; smoke_user.cpp adds the console, file
// sharing, system programs and socket errors, smoke_log.cpp the daemon log's rotation. This
// program is also its own child process (--echo-args and the roles of smoke_user.cpp and
// smoke_log.cpp).
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/signal.hpp"
#include "platform/file_lock.hpp"
#include "platform/interrupt.hpp"
#include "platform/socket_os.hpp"
#include "platform/executable.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/stoppable_process.hpp"
#include "platform/windows.hpp"
#include "private/elevation.hpp"
#include "private/endpoint_client.hpp"
#include "private/install.hpp"
#include "private/protocol.hpp"
#include "private/windows_service.hpp"
#include "smoke_check.hpp"

namespace {

using namespace vdft;
using Clock = std::chrono::steady_clock;

using smoke::check;
using smoke::checks;
using smoke::failures;

// A one-connection-at-a-time pipe server answering each request line with `reply(line)`.
class PipeServer {
 public:
  PipeServer(std::string name, std::function<std::string(const std::string&)> reply)
      : name_(std::move(name)), reply_(std::move(reply)) {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { serve(); });
    WaitForSingleObject(ready_, 5000);
  }
  ~PipeServer() {
    stop_ = true;
    // Wake a ConnectNamedPipe still waiting.
    HANDLE h = CreateFileW(platform::widen(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    thread_.join();
    CloseHandle(ready_);
  }

 private:
  void serve() {
    while (!stop_) {
      HANDLE pipe = CreateNamedPipeW(platform::widen(name_).c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
      SetEvent(ready_);
      if (pipe == INVALID_HANDLE_VALUE) return;
      if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        std::string line;
        char c;
        DWORD n = 0;
        while (!stop_ && ReadFile(pipe, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
        if (!stop_) {
          std::string out = reply_(line);
          if (out != "<silent>") {
            DWORD w = 0;
            WriteFile(pipe, out.data(), static_cast<DWORD>(out.size()), &w, nullptr);
            FlushFileBuffers(pipe);
          } else {
            Sleep(1500);
          }
        }
        DisconnectNamedPipe(pipe);
      }
      CloseHandle(pipe);
    }
  }

  std::string name_;
  std::function<std::string(const std::string&)> reply_;
  HANDLE ready_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string pipeName(const char* tag) {
  return R"(\\.\pipe\vdft-smoke-)" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId());
}

void processChecks(const std::string& self) {
  auto r = platform::runProcess({self, "--echo-args", "a b", "", "q\"uote", "back\\slash\\", "tab\there"}, "hello\n");
  check(r.has_value(), "start a child");
  if (r) {
    check(r->exitCode == 7, "child exit code: " + std::to_string(r->exitCode));
    check(r->output == "[a b]\n[]\n[q\"uote]\n[back\\slash\\]\n[tab\there]\nhello\n", "child output: " + r->output);
  }
  auto quiet = platform::runProcess({self, "--echo-args"});
  check(quiet && quiet->output.empty() && quiet->exitCode == 7, "child with no input reads end of file at once");
  auto missing = platform::runProcess({"vdft-no-such-program"});
  check(!missing.has_value() && missing.error().code() == "2", "a missing program is a start error with code 2");
}

void pipeChecks() {
  auto deadline = [](int ms) { return Clock::now() + std::chrono::milliseconds(ms); };
  {
    std::string seen;
    PipeServer server(pipeName("echo"), [&](const std::string& line) {
      seen = line;
      return std::string("pong\nignored");
    });
    auto r = privnet::exchangeWithService(deadline(5000), pipeName("echo"), "ping\n", 1024);
    check(r && *r == "pong", "request and reply over the pipe: " + (r ? *r : r.error().message()));
    check(seen == "ping", "the server got the request line: " + seen);
  }
  {
    PipeServer server(pipeName("silent"), [](const std::string&) { return std::string("<silent>"); });
    auto r = privnet::exchangeWithService(deadline(300), pipeName("silent"), "ping\n", 1024);
    check(!r && r.error().code() == "deadline_exceeded", "a silent service times out");
  }
  {
    PipeServer server(pipeName("big"), [](const std::string&) { return std::string(200000, 'x'); });
    auto r = privnet::exchangeWithService(deadline(5000), pipeName("big"), "ping\n", privnet::kMaxResponseBytes);
    check(!r && r.error().message() == "private service response exceeds 131072 bytes", "an oversized reply is refused");
  }
  {
    auto r = privnet::exchangeWithService(deadline(1000), pipeName("absent"), "ping\n", 1024);
    check(!r && r.error().code() == "2", "no pipe: " + (r ? *r : r.error().message()));
  }
  {
    PipeServer server(pipeName("call"), [](const std::string& line) {
      return line.find("\"operation\":\"status\"") != std::string::npos
                 ? std::string(R"({"schema":1,"ok":true,"service_version":"9.9.9"})") + "\n"
                 : std::string(R"({"schema":1,"ok":false,"error_code":"bad","error":"unexpected"})") + "\n";
    });
    privnet::Request req;
    req.operation = "status";
    auto r = privnet::Call(deadline(5000), pipeName("call"), req);
    check(r && r->serviceVersion == "9.9.9", "a status call over the pipe");
  }
}

void identityChecks() {
  auto sid = privnet::controllerIdentity();
  check(sid && sid->rfind("S-1-", 0) == 0, "controller identity is a SID: " + (sid ? *sid : sid.error().message()));
  check(!platform::hostName().empty(), "the host name");
  check(!platform::homeDir().empty(), "the home directory");
  unsigned char a[32] = {}, b[32] = {};
  platform::secureRandom(a, sizeof a);
  platform::secureRandom(b, sizeof b);
  check(std::memcmp(a, b, sizeof a) != 0, "secure random bytes differ between draws");
}

std::string callError(const Result<privnet::Response>& r) { return r ? std::string() : r.error().message(); }

// The stand-in service (built for Windows beside this program) registered and driven through
// the Service Control Manager, as `vdft private` does.
void serviceChecks(const std::string& standin) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::string dir = platform::narrow(tmp) + "vdft-smoke-service-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryW(platform::widen(dir).c_str(), nullptr);
  std::string exe = dir + "\\vdft-private-service.exe";
  check(CopyFileW(platform::widen(standin).c_str(), platform::widen(exe).c_str(), FALSE), "copy the service executable");
  std::string pipe = pipeName("service");
  auto sid = privnet::controllerIdentity();
  privnet::ServiceConfig cfg{dir, pipe, sid ? *sid : "", "http://127.0.0.1:9", ""};
  check(writeFile(dir + "\\service.json", privnet::encodeServiceConfig(cfg), 0600).has_value(), "write service.json");

  std::vector<std::string> tools;
  auto runner = [&](const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    std::string line = program;
    for (auto& a : args) line += " " + a;
    tools.push_back(line);
    // Recovery actions are the real system's business; Wine's sc.exe does not know them.
    if (args.empty() || args[0] != "delete") return privnet::ToolOutcome{};
    return privnet::runProcess(program, args, input);
  };
  privnet::ServiceTiming timing;
  timing.startLimit = std::chrono::seconds(30);
  timing.stopLimit = std::chrono::seconds(30);
  privnet::WindowsServiceManager manager(dir, privnet::connectServiceControlManager,
                                         privnet::serviceStatusProbe(pipe), runner, timing);
  auto started = manager.start();
  check(started.has_value(), "start registers and starts the service: " +
                                 (started ? std::string() : started.error().message()));
  auto again = manager.start();
  check(again.has_value(), "starting a running service succeeds: " + (again ? std::string() : again.error().message()));
  check(tools.size() >= 2 && tools[0] == "sc.exe failure VeldriftPrivate reset= 86400 actions= "
                                         "restart/3000/restart/10000/restart/30000",
        "recovery actions applied");

  auto deadline = [] { return Clock::now() + std::chrono::seconds(10); };
  privnet::Request reg;
  reg.operation = "register";
  reg.workspace = "personal";
  reg.userToken = "token";
  reg.name = "smoke-pc";
  auto registered = privnet::Call(deadline(), pipe, reg);
  check(registered && !registered->nodeId.empty(), "register: " + callError(registered));
  privnet::Request conn;
  conn.operation = "connect";
  conn.workspace = "personal";
  conn.network = "net-1";
  auto connected = privnet::Call(deadline(), pipe, conn);
  check(connected && connected->states.size() == 1 && connected->states[0].state == "connected",
        "connect: " + callError(connected));
  check(fileExists(dir + "\\identity.json") && fileExists(dir + "\\network-net-1.json"),
        "the service keeps its identity and the network's journal");
  conn.operation = "disconnect";
  auto disconnected = privnet::Call(deadline(), pipe, conn);
  check(disconnected.has_value(), "disconnect reverts the journal: " + callError(disconnected));

  auto stopped = manager.stop();
  check(stopped.has_value(), "stop: " + (stopped ? std::string() : stopped.error().message()));

  // A service that cannot start says why, and the start reports it.
  check(writeFile(dir + "\\standin-fail-startup", "tun driver missing", 0600).has_value(), "write the failure hook");
  auto refused = manager.start();
  const std::string exited =
      "private service could not start: private service exited during startup (Windows exit 1066, service exit 1)";
  check(!refused && refused.error().message().rfind(exited, 0) == 0,
        "a failed start is reported: " + (refused ? std::string("started") : refused.error().message()));
  auto log = readFile(dir + "\\startup-error.log");
  check(log && *log == "tun driver missing\n", "the reason is in startup-error.log");
  (void)removeFile(dir + "\\standin-fail-startup");

  auto removed = manager.remove();
  check(removed.has_value(), "sc.exe delete: " + (removed ? std::string() : removed.error().message()));
  // Deletion completes once the last handle is gone; then stop has nothing to do.
  Sleep(500);
  auto none = manager.stop();
  check(none.has_value(), "stopping an unregistered service succeeds");
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
}

// The Windows safety rules: a pipe server that is not LocalSystem gets nothing, the user and
// ProgramData come from the system rather than the environment, and the installation
// directory's owner and entries are replaced.
void safetyChecks() {
  auto deadline = [](int ms) { return Clock::now() + std::chrono::milliseconds(ms); };
  {
    std::atomic<bool> received{false};
    // The refused client's connection ends without a byte; a reply is asked for all the same
    // when that end comes before the server is told to stop.
    PipeServer server(privnet::kWindowsPipePath, [&](const std::string& line) {
      if (!line.empty()) received = true;
      return std::string("{}");
    });
    auto r = privnet::exchangeWithService(deadline(3000), privnet::kWindowsPipePath, "{\"token\":\"secret\"}\n", 1024);
    check(!r && r.error().code() == "untrusted_server",
          "the service's pipe served by a process that is not LocalSystem is refused: " +
              (r ? *r : r.error().message()));
    check(!received, "nothing is sent to that server");
  }
  auto self = platform::processIsLocalSystem(GetCurrentProcessId());
  check(self && !*self, "this process does not run as LocalSystem");

  SetEnvironmentVariableW(L"USERNAME", L"mallory");
  SetEnvironmentVariableW(L"USERDOMAIN", L"EVIL");
  auto user = platform::processUserName();
  check(user && !user->empty() && user->find("mallory") == std::string::npos && user->find("EVIL") == std::string::npos,
        "the account comes from the token, not USERNAME/USERDOMAIN: " + (user ? *user : user.error().message()));

  SetEnvironmentVariableW(L"ProgramData", L"C:\\Users\\mallory\\fake");
  auto pd = platform::programDataDir();
  check(pd && !pd->empty() && pd->find("mallory") == std::string::npos,
        "ProgramData comes from the known-folder API: " + (pd ? *pd : pd.error().message()));

  std::string dir = (std::filesystem::temp_directory_path() / ("vdft-acl-" + std::to_string(GetCurrentProcessId()))).string();
  std::filesystem::create_directories(dir);
  auto restricted = platform::restrictToAdministrators(dir);
  check(restricted.has_value(), "restrict a directory to SYSTEM and Administrators: " +
                                    (restricted ? std::string() : restricted.error().message()));
  // Wine answers for a file's owner and access list from its Unix mode and keeps none that
  // is set: there the result cannot be read back.
  if (smoke::underWine()) {
    std::cout << "skipped under Wine: reading back the installation directory's owner and access list\n";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(platform::widen(dir).c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                   nullptr, &sd);
  check(rc == ERROR_SUCCESS, "read the directory's security back");
  std::string sddl;
  if (rc == ERROR_SUCCESS) {
    LPWSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
      sddl = " (" + platform::narrow(text) + ")";
      LocalFree(text);
    }
  }
  if (rc == ERROR_SUCCESS) {
    check(owner != nullptr && IsWellKnownSid(owner, WinBuiltinAdministratorsSid), "the owner is Administrators" + sddl);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    check((control & SE_DACL_PROTECTED) != 0, "inheritance from the parent is removed");
    bool onlyTwo = dacl != nullptr && dacl->AceCount == 2;
    for (DWORD i = 0; onlyTwo && i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      onlyTwo = GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE;
      if (!onlyTwo) break;
      PSID sid = &ace->SidStart;
      onlyTwo = IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }
    check(onlyTwo, "the only entries are SYSTEM and Administrators");
    LocalFree(sd);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The elevated copy's output comes back through a pipe of ours, never a file: what a client
// sends is taken when its token is elevated, and nobody can open a second pipe of that name.
void resultPipeChecks() {
  auto channel = privnet::openResultPipe();
  check(channel.has_value(), "open the elevated result pipe: " + (channel ? std::string() : channel.error().message()));
  if (!channel) return;
  std::string path = R"(\\.\pipe\)" + (*channel)->name();
  HANDLE squatter = CreateNamedPipeW(platform::widen(path).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0,
                                     nullptr);
  check(squatter == INVALID_HANDLE_VALUE, "no second server for the result pipe's name");
  if (squatter != INVALID_HANDLE_VALUE) CloseHandle(squatter);
  const std::string text = "installed \xE2\x9C\x93\nwarning on stderr\n";
  HANDLE client = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 50 && client == INVALID_HANDLE_VALUE; ++i) {
    client = CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (client == INVALID_HANDLE_VALUE) WaitNamedPipeW(platform::widen(path).c_str(), 100);
  }
  check(client != INVALID_HANDLE_VALUE, "connect to the result pipe");
  if (client != INVALID_HANDLE_VALUE) {
    DWORD w = 0;
    WriteFile(client, text.data(), static_cast<DWORD>(text.size()), &w, nullptr);
    CloseHandle(client);
  }
  auto elevated = privnet::processTokenElevated();
  std::string got = (*channel)->collect();
  if (elevated && *elevated) {
    check(got == text, "an elevated client's output arrives whole: [" + got + "]");
  } else {
    check(got.empty(), "a client that is not elevated is not believed: [" + got + "]");
  }
  // Nobody connected: collecting ends at once with nothing.
  auto idle = privnet::openResultPipe();
  check(idle && (*idle)->collect().empty(), "a result pipe nobody wrote to gives nothing");
}

// Ctrl+C and Ctrl+Break reach a live view as its Signal while the watch lives, and the
// process's own handling is back once it is gone.
void consoleSignalChecks() {
  if (GetConsoleWindow() == nullptr && !AllocConsole()) {
    std::cout << "skipped: no console to send control events to\n";
    return;
  }
  // Wine delivers a generated Ctrl+C to the console's processes but not a Ctrl+Break.
  bool wine = smoke::underWine();
  std::vector<DWORD> events{CTRL_C_EVENT};
  if (!wine) events.push_back(CTRL_BREAK_EVENT);
  for (DWORD event : events) {
    Signal fired;
    {
      platform::InterruptWatch watch(fired);
      bool sent = GenerateConsoleCtrlEvent(event, 0) != FALSE;
      check(sent && fired.waitFor(std::chrono::seconds(10)),
            std::string("a console ") + (event == CTRL_C_EVENT ? "Ctrl+C" : "Ctrl+Break") + " fires the watch");
    }
  }
}

// The socket pair that stands in for an event descriptor wakes a poll, and unique temporary
// directories are made from the pattern.
void platformChecks() {
  platform::initSockets();
  int rd = -1, wr = -1;
  check(platform::wakePair(rd, wr), "a loopback wake-up pair");
  if (rd >= 0 && wr >= 0) {
    pollfd p = platform::pollEntry(rd, POLLIN);
    check(platform::pollSockets(&p, 1, 0) == 0, "the pair is quiet before the wake-up");
    send(static_cast<SOCKET>(wr), "x", 1, 0);
    p = platform::pollEntry(rd, POLLIN);
    check(platform::pollSockets(&p, 1, 5000) == 1 && (p.revents & POLLIN) != 0, "the wake-up makes the pair readable");
    platform::closeSocket(rd);
    platform::closeSocket(wr);
  }
  // A 0700 directory gets the user-and-SYSTEM access list; what is written inside stays usable.
  std::string privateDir =
      (std::filesystem::temp_directory_path() / ("vdft-0700-" + std::to_string(GetCurrentProcessId())) / "nested").string();
  auto made0700 = mkdirAll(privateDir, 0700);
  auto wrote = made0700 ? writeFile(privateDir + "\\credentials.json", "{}", 0600) : made0700;
  auto back = readFile(privateDir + "\\credentials.json");
  check(made0700 && wrote && back && *back == "{}", "an owner-only directory and a file inside it");
  std::error_code rmEc;
  std::filesystem::remove_all(std::filesystem::path(privateDir).parent_path(), rmEc);

  std::string pattern = (std::filesystem::temp_directory_path() / "vdft-smoke-XXXXXX").string();
  std::string first = pattern, second = pattern;
  bool made = os::makeTempDir(first) && os::makeTempDir(second);
  bool exists = false;
  check(made && first != second && os::isDirectory(first, exists) && first.find("XXXXXX") == std::string::npos,
        "unique temporary directories: " + first + " " + second);
  std::error_code ec;
  std::filesystem::remove(first, ec);
  std::filesystem::remove(second, ec);
}

// What the daemon needs of the system about itself: the daemon lock, its own executable, and
// a child it can end when it is asked to stop.
void daemonSupportChecks(const std::string& self) {
  const std::string lockPath = (std::filesystem::temp_directory_path() /
                                ("vdft-smoke-" + std::to_string(GetCurrentProcessId()) + ".lock"))
                                   .string();
  {
    auto first = platform::FileLock::tryLock(lockPath);
    check(first && *first, "take the daemon lock: " + (first ? std::string() : first.error().message()));
    auto second = platform::FileLock::tryLock(lockPath);
    check(second && !*second, "a second handle cannot take it");
    if (first && *first) (*first)->release();
    auto third = platform::FileLock::tryLock(lockPath);
    check(third && *third, "released, it can be taken again");
  }
  auto fourth = platform::FileLock::tryLock(lockPath);
  check(fourth && *fourth, "a holder that went gave it up");
  fourth = Result<std::optional<platform::FileLock>>(std::optional<platform::FileLock>());
  std::error_code ec;
  std::filesystem::remove(lockPath, ec);

  auto exe = platform::runningExecutable();
  check(exe && *exe == self, "the running executable is this program: " + (exe ? *exe : exe.error().message()));

  Signal never;
  auto done = platform::runProcessUntil({self, "--echo-args", "x"}, never);
  check(done && !done->stopped && done->result.exitCode == 7 && done->result.output == "[x]\n",
        "a child run to its end: " + (done ? done->result.output : done.error().message()));
  Signal stop;
  std::thread stopper([&] {
    Sleep(300);
    stop.fire();
  });
  const auto started = Clock::now();
  auto ended = platform::runProcessUntil({self, "--sleep"}, stop);
  stopper.join();
  check(ended && ended->stopped && Clock::now() - started < std::chrono::seconds(20),
        "a stop ends a child that would run for a minute");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--sleep") {
    Sleep(60000);
    return 0;
  }
  if (int rc = smoke::userChildRole(argc, argv); rc >= 0) return rc;
  if (int rc = smoke::logChildRole(argc, argv); rc >= 0) return rc;
  if (argc >= 2 && std::string(argv[1]) == "--echo-args") {
    // Bytes as they are: the parent compares them exactly.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    int c;
    while ((c = std::getchar()) != EOF) std::putchar(c);
    return 7;
  }
  if (argc >= 2 && std::string(argv[1]) == "--console-signals") {
    // Run on a console of its own (under Wine: a terminal), apart from the other checks.
    consoleSignalChecks();
    if (auto self = platform::executablePath()) smoke::userConsoleChecks(*self);
    std::cout << checks - failures << " of " << checks << " console checks passed\n";
    return failures == 0 && checks > 0 ? 0 : 1;
  }
  auto self = platform::executablePath();
  if (!self) {
    std::cerr << self.error().message() << "\n";
    return 1;
  }
  processChecks(*self);
  pipeChecks();
  identityChecks();
  safetyChecks();
  resultPipeChecks();
  platformChecks();
  daemonSupportChecks(*self);
  smoke::userChecks(*self);
  smoke::logRotationChecks(*self);
  if (argc < 2 || std::string(argv[1]) != "--no-service") {
    serviceChecks(self->substr(0, self->find_last_of('\\') + 1) + "vdft-private-standin.exe");
  }
  std::cout << checks - failures << " of " << checks << " checks passed\n";
  return failures == 0 ? 0 : 1;
}
