// Checks of the Win32 code paths, built with a cross compiler and run under Wine (or on
// Windows): process launch, the private service's named-pipe client, the service control
// sequences against the real Service Control Manager, and the token's user. The same
// executable plays the child process and, copied as the service executable, the service.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows.hpp"
#include "private/elevation.hpp"
#include "private/endpoint_client.hpp"
#include "private/protocol.hpp"
#include "private/windows_service.hpp"

namespace {

using namespace vdft;
using Clock = std::chrono::steady_clock;

int failures = 0;
int checks = 0;

void check(bool ok, const std::string& what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::cerr << "FAILED: " << what << "\n";
  }
}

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
}

// The service side: registered as vdft-private-service.exe, it answers "status" on the pipe
// named in its configuration file until it is told to stop.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;
std::string servicePipe;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  st.dwWin32ExitCode = exitCode;
  SetServiceStatus(statusHandle, &st);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stopEvent);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  statusHandle = RegisterServiceCtrlHandlerExW(L"VeldriftPrivate", control, nullptr);
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    PipeServer server(servicePipe, [](const std::string&) { return std::string(R"({"schema":1,"ok":true})") + "\n"; });
    report(SERVICE_RUNNING);
    WaitForSingleObject(stopEvent, INFINITE);
  }
  report(SERVICE_STOPPED);
}

int runAsService(const std::string& configPath) {
  std::ifstream in(configPath);
  std::getline(in, servicePipe);
  wchar_t name[] = L"VeldriftPrivate";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

void serviceChecks(const std::string& self) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::string dir = platform::narrow(tmp) + "vdft-smoke-service-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryW(platform::widen(dir).c_str(), nullptr);
  std::string exe = dir + "\\vdft-private-service.exe";
  check(CopyFileW(platform::widen(self).c_str(), platform::widen(exe).c_str(), FALSE), "copy the service executable");
  std::string pipe = pipeName("service");
  { std::ofstream(dir + "\\service.json") << pipe << "\n"; }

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
  timing.startLimit = std::chrono::seconds(20);
  timing.stopLimit = std::chrono::seconds(20);
  privnet::WindowsServiceManager manager(dir, privnet::connectServiceControlManager,
                                         privnet::serviceStatusProbe(pipe), runner, timing);
  auto started = manager.start();
  check(started.has_value(), "start registers and starts the service: " +
                                 (started ? std::string() : started.error().message()));
  auto again = manager.start();
  check(again.has_value(), "starting a running service succeeds: " + (again ? std::string() : again.error().message()));
  privnet::Request req;
  req.operation = "status";
  auto status = privnet::Call(Clock::now() + std::chrono::seconds(5), pipe, req);
  check(status.has_value(), "the running service answers");
  check(tools.size() >= 2 && tools[0] == "sc.exe failure VeldriftPrivate reset= 86400 actions= "
                                         "restart/3000/restart/10000/restart/30000",
        "recovery actions applied");
  auto stopped = manager.stop();
  check(stopped.has_value(), "stop: " + (stopped ? std::string() : stopped.error().message()));
  auto removed = manager.remove();
  check(removed.has_value(), "sc.exe delete: " + (removed ? std::string() : removed.error().message()));
  // Deletion completes once the last handle is gone; then stop has nothing to do.
  Sleep(500);
  auto none = manager.stop();
  check(none.has_value(), "stopping an unregistered service succeeds");
  DeleteFileW(platform::widen(exe).c_str());
  DeleteFileW(platform::widen(dir + "\\service.json").c_str());
  RemoveDirectoryW(platform::widen(dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--echo-args") {
    // Bytes as they are: the parent compares them exactly.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    int c;
    while ((c = std::getchar()) != EOF) std::putchar(c);
    return 7;
  }
  if (argc >= 3 && std::string(argv[1]) == "--config") return runAsService(argv[2]);
  auto self = platform::executablePath();
  if (!self) {
    std::cerr << self.error().message() << "\n";
    return 1;
  }
  processChecks(*self);
  pipeChecks();
  identityChecks();
  if (argc < 2 || std::string(argv[1]) != "--no-service") serviceChecks(*self);
  std::cout << checks - failures << " of " << checks << " checks passed\n";
  return failures == 0 ? 0 : 1;
}
