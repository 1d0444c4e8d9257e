// The pipe through which the elevated copy of vdft hands its output back to the process that
// asked for the consent prompt.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/host.hpp"
#include "platform/windows.hpp"
#include "private/elevation.hpp"

namespace vdft::privnet {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// The client's token as the pipe captured it with its first write (identification level is
// enough to query it), so the answer holds after the client has exited.
bool clientElevated(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE raw = nullptr;
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  RevertToSelf();
  if (!opened) return false;
  Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.h, TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

class ResultPipe : public ResultChannel {
 public:
  ResultPipe(std::string name, HANDLE pipe) : name_(std::move(name)), pipe_(pipe) {
    stop_.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    event_.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Listening before anyone learns the name, so no client can come before the server.
    connect_.hEvent = event_.h;
    if (ConnectNamedPipe(pipe_.h, &connect_)) {
      connectState_ = kConnected;
    } else {
      DWORD e = GetLastError();
      connectState_ = e == ERROR_IO_PENDING ? kPending : e == ERROR_PIPE_CONNECTED ? kConnected : kFailed;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ResultPipe() override { finish(); }
  const std::string& name() const override { return name_; }
  std::string collect() override {
    finish();
    return data_;
  }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    // The elevated copy has ended by now: what it sent is in the pipe, and a wait that is
    // still open will never complete.
    SetEvent(stop_.h);
    thread_.join();
  }

  // Waits for the overlapped operation or the stop event; the operation wins when both are set.
  bool await(OVERLAPPED& ov, DWORD& n) {
    HANDLE events[2] = {ov.hEvent, stop_.h};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.h, &ov);
      GetOverlappedResult(pipe_.h, &ov, &n, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe_.h, &ov, &n, FALSE) != FALSE;
  }

  void serve() {
    DWORD n = 0;
    if (connectState_ == kFailed) return;
    if (connectState_ == kPending && !await(connect_, n)) return;
    Handle& event = event_;
    std::string in;
    char buf[8192];
    while (in.size() < (16u << 20)) {
      ResetEvent(event.h);
      OVERLAPPED rov{};
      rov.hEvent = event.h;
      n = 0;
      if (!ReadFile(pipe_.h, buf, sizeof buf, nullptr, &rov)) {
        if (GetLastError() != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: all of it has arrived
      }
      if (!await(rov, n) || n == 0) break;
      in.append(buf, n);
    }
    // Only the elevated copy may speak for it: a client that is not elevated is some other
    // process of the user's, and what it sent is dropped.
    if (clientElevated(pipe_.h)) data_ = std::move(in);
  }

  enum ConnectState { kPending, kConnected, kFailed };
  std::string name_;
  Handle pipe_;
  Handle stop_;
  Handle event_;
  OVERLAPPED connect_{};
  ConnectState connectState_ = kFailed;
  std::string data_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ResultChannel>> openResultPipe() {
  unsigned char raw[16];
  platform::secureRandom(raw, sizeof raw);
  std::string name = "vdft-elevated-result-";
  for (unsigned char c : raw) name += fmt::format("{:02x}", c);
  // The first instance of its name (nobody created it before us), one instance, local clients
  // only; the default access list lets SYSTEM, Administrators and this user connect.
  HANDLE pipe = CreateNamedPipeW(platform::widen(R"(\\.\pipe\)" + name).c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                 1 << 20, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return fail(platform::lastWindowsError("create the elevated result pipe"));
  return std::unique_ptr<ResultChannel>(new ResultPipe(std::move(name), pipe));
}

}  // namespace vdft::privnet
#endif
