// Checks of the Win32 code paths, built with a cross compiler and run under Wine (or on
// Windows): process launch, the private service's named-pipe client, the token's user, and
// the stand-in service (vdft-private-standin.exe, next to this program) registered, called
// and stopped through the real Service Control Manager. This program is also its own child
// process (--echo-args).
#include <fcntl.h>
#include <io.h>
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

#include "base/file.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/windows.hpp"
#include "private/elevation.hpp"
#include "private/endpoint_client.hpp"
#include "private/install.hpp"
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
  auto self = platform::executablePath();
  if (!self) {
    std::cerr << self.error().message() << "\n";
    return 1;
  }
  processChecks(*self);
  pipeChecks();
  identityChecks();
  if (argc < 2 || std::string(argv[1]) != "--no-service") {
    serviceChecks(self->substr(0, self->find_last_of('\\') + 1) + "vdft-private-standin.exe");
  }
  std::cout << checks - failures << " of " << checks << " checks passed\n";
  return failures == 0 ? 0 : 1;
}
