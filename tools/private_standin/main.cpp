// A stand-in for the private-network service, so that vdft's installation, control and
// call paths run end to end where the real service does not exist. It serves the call
// protocol on its endpoint (a Unix socket; on Windows a named pipe, running under the Service
// Control Manager as "VeldriftPrivate" or, started by hand, in the console), keeps "identity.json" and one "network-*.json"
// journal per connected network in its directory, and reports why it cannot start in
// "startup-error.log". It changes no system network settings: its journal entries run a
// command that does nothing, and every answer says so (`development_notice`); it lists no
// interfaces and refuses the connection test rather than report one it did not run.
//
// Test hooks, read from its own (root-only) directory: "standin-fail-startup" makes it
// write that file's text to "startup-error.log" and exit 1; "standin-pending-approval"
// makes "register" and "connect" answer "approval_required".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include "platform/windows.hpp"
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "base/file.hpp"
#include "base/strings.hpp"
#include "private/availability.hpp"
#include "private/identity_store.hpp"
#include "private/install.hpp"
#include "private/journal.hpp"
#include "private/protocol.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::privnet {
namespace {

#ifndef _WIN32
volatile std::sig_atomic_t gStop = 0;
#endif

// The system's random source (getrandom, or RtlGenRandom on Windows).
std::string randomHex(std::size_t bytes) {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto c = static_cast<unsigned char>(rd());
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A command that succeeds and changes nothing, for the journal entries.
#ifdef _WIN32
const std::string kNoopProgram = "cmd.exe";
std::vector<std::string> noopArgs(const char* verb, const std::string& network) {
  return {"/c", "rem", verb, network};
}
#else
const std::string kNoopProgram = "true";
std::vector<std::string> noopArgs(const char* verb, const std::string& network) { return {verb, network}; }
#endif

bool validId(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

class Standin {
 public:
  explicit Standin(ServiceConfig cfg) : cfg_(std::move(cfg)) {}

  Response handle(const Request& req) {
    Response r;
    r.schema = kProtocolSchema;
    r.serviceVersion = std::string(build::kVersion);
    r.serviceBuildId = std::string(build::kPrivateBuildId);
    r.ok = true;
    auto refuse = [&](std::string code, std::string msg) {
      r.ok = false;
      r.errorCode = std::move(code);
      r.error = std::move(msg);
      return r;
    };
    if (req.schema != kProtocolSchema) return refuse("schema_mismatch", "unsupported request schema");
    auto loaded = loadIdentity(cfg_.dir);
    if (!loaded) return refuse("identity_error", loaded.error().error.message());
    Devices devices = loaded->devices;
    const std::string& op = req.operation;
    bool pending = fileExists(joinPath(cfg_.dir, "standin-pending-approval"));
    if (op == "status") {
      fillStates(devices, r);
      return r;
    }
    if (op == "register") {
      if (req.workspace.empty() || !validId(req.workspace)) return refuse("invalid_request", "workspace is required");
      if (req.userToken.empty()) return refuse("unauthorized", "user token is required");
      if (pending) return refuse("approval_required", "device is waiting for approval");
      DeviceIdentity& d = devices[req.workspace];
      if (d.id.empty()) d.id = randomHex(16);
      d.machine = req.name.empty() ? "device" : req.name;
      d.credential = randomHex(32);
      d.workspace = req.workspace;
      if (auto s = saveIdentity(cfg_.dir, devices); !s) return refuse("identity_error", s.error().message());
      r.nodeId = d.id;
      return r;
    }
    if (op == "connect" || op == "disconnect") {
      if (!validId(req.network)) return refuse("invalid_request", "network is required");
      auto it = devices.find(req.workspace);
      if (it == devices.end()) return refuse("not_registered", "this device is not authorized for the workspace");
      if (op == "connect" && pending) return refuse("membership_pending", "network membership is waiting for approval");
      std::string journal = joinPath(cfg_.dir, "network-" + req.network + ".json");
      if (op == "connect") {
        Enrollment& e = it->second.networks[req.network];
        if (e.publicKey.empty()) {
          e.privateKey = randomHex(32);
          e.publicKey = randomHex(32);
        }
        e.desired = true;
        e.revision += 1;
        Change c;
        c.program = kNoopProgram;
        c.args = noopArgs("add", req.network);
        c.undoProgram = kNoopProgram;
        c.undoArgs = noopArgs("delete", req.network);
        c.done = true;
        if (auto s = save(Journal{journal, {c}}); !s) return refuse("journal_error", s.error().message());
      } else {
        it->second.networks.erase(req.network);
        auto j = LoadJournal(journal);
        if (j) (void)revert(*j, [](auto&... a) { return Execute(a...); }, false);
      }
      if (auto s = saveIdentity(cfg_.dir, devices); !s) return refuse("identity_error", s.error().message());
      fillStates(devices, r);
      return r;
    }
    if (op == "forget") {
      if (req.workspace.empty()) return refuse("invalid_request", "workspace is required");
      devices.erase(req.workspace);
      if (auto s = saveIdentity(cfg_.dir, devices); !s) return refuse("identity_error", s.error().message());
      return r;
    }
    if (op == "services") return r;
    if (op == "interfaces") return r;  // it creates no interface, so it lists none
    if (op == "diagnostics") {
      fillStates(devices, r);
      return r;
    }
    if (op == "test") {
      if (req.network.empty() || req.peer.empty()) return refuse("invalid_request", "network and peer are required");
      // It carries no traffic, so there is nothing to test and no success to report.
      return refuse("not_supported", "the development stand-in carries no traffic and runs no connection test");
    }
    return refuse("unknown_operation", "unknown operation " + op);
  }

 private:
  static void fillStates(const Devices& devices, Response& r) {
    for (auto& [ws, d] : devices) {
      for (auto& [net, e] : d.networks) {
        State s;
        s.networkId = net;
        s.state = e.desired ? "connected" : "disconnected";
        s.transport = "direct";
        s.revision = e.revision;
        r.states.push_back(s);
      }
    }
  }
  ServiceConfig cfg_;
};

std::unexpected<Error> failStartup(const ServiceConfig& cfg, const std::string& why) {
  (void)writeFile(joinPath(cfg.dir, "startup-error.log"), why + "\n", 0600);
  return fail(why);
}

// The configuration, or why the service cannot start (also written to "startup-error.log"
// once the directory is known).
Result<ServiceConfig> startupConfig(const std::string& configPath) {
  auto text = readFile(configPath);
  if (!text) return fail(Error::wrap("read configuration", text.error()));
  auto cfg = decodeServiceConfig(*text);
  if (!cfg) return fail(Error::wrap("parse configuration", cfg.error()));
  if (auto hook = readFile(joinPath(cfg->dir, "standin-fail-startup"))) return failStartup(*cfg, trim(*hook));
  return cfg;
}

Response refusal(std::string error, std::string code) {
  Response r;
  r.schema = kProtocolSchema;
  r.error = std::move(error);
  r.errorCode = std::move(code);
  return r;
}

// One request line in, one response line out.
std::string answer(Standin& standin, const std::string& line, bool allowed) {
  Response resp;
  if (!allowed) {
    resp = refusal("access denied", "access_denied");
  } else if (auto req = decodeRequest(line.substr(0, line.find('\n')))) {
    resp = standin.handle(*req);
  } else {
    resp = refusal(req.error().message(), "invalid_request");
  }
  resp.developmentNotice = std::string(kDevelopmentNotice);
  return encodeResponse(resp) + "\n";
}

int listenAndServe(const ServiceConfig& cfg, const std::function<int(const std::string&)>& failed);

int serve(const std::string& configPath) {
  auto cfg = startupConfig(configPath);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 1;
  }
  return listenAndServe(*cfg, [&](const std::string& why) {
    (void)failStartup(*cfg, why);
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  });
}

#ifndef _WIN32

// Only the controlling user and root may talk to the service.
bool peerAllowed(int fd, const std::string& controller) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || std::to_string(cred.uid) == controller;
}

// Serves until told to stop; `failed` reports why it could not start and gives the exit code.
int listenAndServe(const ServiceConfig& cfg, const std::function<int(const std::string&)>& failed) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (cfg.endpoint.empty() || cfg.endpoint.size() >= sizeof addr.sun_path) return failed("invalid endpoint");
  std::memcpy(addr.sun_path, cfg.endpoint.c_str(), cfg.endpoint.size() + 1);
  ::unlink(cfg.endpoint.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    return failed(std::string("listen on ") + cfg.endpoint + ": " + std::strerror(errno));
  }
  // Access is decided per connection from the peer's credentials.
  ::chmod(cfg.endpoint.c_str(), 0666);
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  Standin standin(cfg);
  while (!gStop) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    std::string out = answer(standin, line, peerAllowed(c, cfg.controller));
    (void)!::write(c, out.data(), out.size());
    ::close(c);
  }
  ::close(fd);
  ::unlink(cfg.endpoint.c_str());
  return 0;
}

#else

using platform::widen;

HANDLE gStopEvent = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
std::string gConfigPath;
int gExitCode = 0;

void reportStatus(DWORD state, DWORD serviceExit = 0) {
  if (gStatusHandle == nullptr) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = serviceExit != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  st.dwServiceSpecificExitCode = serviceExit;
  st.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 10000 : 0;
  SetServiceStatus(gStatusHandle, &st);
}

// "S-1-" and digits and dashes only: the value goes into the pipe's security descriptor.
bool validSid(const std::string& sid) {
  if (sid.rfind("S-1-", 0) != 0 || sid.size() == 4) return false;
  for (char c : sid.substr(4)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Waits for an overlapped operation, the stop event or the time limit; false unless it completed.
bool finish(HANDLE pipe, OVERLAPPED& ov, BOOL started, DWORD limitMs, DWORD& n) {
  if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_PIPE_CONNECTED) return false;
  if (!started && GetLastError() == ERROR_PIPE_CONNECTED) return true;
  HANDLE waits[2] = {ov.hEvent, gStopEvent};
  if (WaitForMultipleObjects(2, waits, FALSE, limitMs) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &ov);
    GetOverlappedResult(pipe, &ov, &n, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
}

// Serves until told to stop; `failed` reports why it could not start and gives the exit code.
int listenAndServe(const ServiceConfig& cfg, const std::function<int(const std::string&)>& failed) {
  if (!validSid(cfg.controller)) return failed("invalid controller " + cfg.controller);
  // LocalSystem and Administrators, and the controlling user: nobody else may open the pipe.
  std::wstring sddl = widen("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + cfg.controller + ")");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                            nullptr)) {
    return failed(platform::lastWindowsError("pipe security").message());
  }
  std::wstring name = widen(cfg.endpoint);
  Standin standin(cfg);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto listen = [&](bool first) {
    // The first instance must be ours: a pipe someone else created first is refused.
    return CreateNamedPipeW(name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &sa);
  };
  HANDLE pipe = listen(true);
  if (pipe == INVALID_HANDLE_VALUE) return failed(platform::lastWindowsError("listen on " + cfg.endpoint).message());
  reportStatus(SERVICE_RUNNING);
  while (pipe != INVALID_HANDLE_VALUE && WaitForSingleObject(gStopEvent, 0) != WAIT_OBJECT_0) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD n = 0;
    bool connected = finish(pipe, ov, ConnectNamedPipe(pipe, &ov), INFINITE, n);
    // The next instance listens before this one is served, so a caller never finds no pipe.
    HANDLE next = listen(false);
    if (connected) {
      std::string line;
      char buf[4096];
      while (line.find('\n') == std::string::npos && line.size() < 65536) {
        ResetEvent(event);
        ov = OVERLAPPED{};
        ov.hEvent = event;
        if (!finish(pipe, ov, ReadFile(pipe, buf, sizeof buf, nullptr, &ov), 5000, n) || n == 0) break;
        line.append(buf, n);
      }
      std::string out = answer(standin, line, true);
      ResetEvent(event);
      ov = OVERLAPPED{};
      ov.hEvent = event;
      finish(pipe, ov, WriteFile(pipe, out.data(), static_cast<DWORD>(out.size()), nullptr, &ov), 5000, n);
      FlushFileBuffers(pipe);
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    pipe = next;
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  CloseHandle(event);
  LocalFree(sa.lpSecurityDescriptor);
  return 0;
}

DWORD WINAPI serviceControl(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    reportStatus(SERVICE_STOP_PENDING);
    SetEvent(gStopEvent);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(L"VeldriftPrivate", serviceControl, nullptr);
  reportStatus(SERVICE_START_PENDING);
  gExitCode = serve(gConfigPath);
  reportStatus(SERVICE_STOPPED, static_cast<DWORD>(gExitCode));
}

BOOL WINAPI consoleControl(DWORD) {
  SetEvent(gStopEvent);
  return TRUE;
}

int runStandin(const std::string& configPath) {
  gConfigPath = configPath;
  gStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t serviceName[] = L"VeldriftPrivate";
  SERVICE_TABLE_ENTRYW table[] = {{serviceName, serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return gExitCode;
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
  // Started by hand rather than by the Service Control Manager.
  SetConsoleCtrlHandler(consoleControl, TRUE);
  return serve(configPath);
}

#endif

}  // namespace
}  // namespace vdft::privnet

int main(int argc, char** argv) {
#ifdef _WIN32
  if (argc == 3 && std::string(argv[1]) == "--config") return vdft::privnet::runStandin(argv[2]);
#else
  if (argc == 3 && std::string(argv[1]) == "--config") return vdft::privnet::serve(argv[2]);
#endif
  std::fprintf(stderr, "usage: %s --config SERVICE_JSON\n", argv[0]);
  return 2;
}
