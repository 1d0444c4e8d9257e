#include "private/endpoint_client.hpp"

#include <algorithm>

#include "base/format.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows.hpp"
#include "private/windows_service.hpp"
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vdft::privnet {

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Error timeoutError(std::string_view what) { return Error(fmt::format("{}: i/o timeout", what), "deadline_exceeded"); }

Error tooLong(std::size_t limit) { return Error(fmt::format("private service response exceeds {} bytes", limit)); }

#ifndef _WIN32

Status waitFd(int fd, short events, Clock::time_point deadline, const std::string& what) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError(what, errno));
    if (n == 0) return fail(timeoutError(what));
    return {};
  }
}

#else

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

// Waits for an overlapped read or write started with `started`; gives the bytes moved, 0 at
// the end of the pipe. On the deadline the operation is cancelled before returning, so the
// buffer is not written after we leave.
Result<DWORD> finishIo(HANDLE pipe, OVERLAPPED& ov, BOOL started, Clock::time_point deadline, const std::string& what) {
  DWORD n = 0;
  if (!started) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return DWORD{0};
    if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) return fail(platform::windowsError(what, e));
    if (e == ERROR_IO_PENDING && WaitForSingleObject(ov.hEvent, static_cast<DWORD>(msUntil(deadline))) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &n, TRUE);
      return fail(timeoutError(what));
    }
  }
  if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return DWORD{0};
    // A message longer than our buffer: the rest comes with the next read.
    if (e != ERROR_MORE_DATA) return fail(platform::windowsError(what, e));
  }
  return n;
}

#endif

}  // namespace

#ifndef _WIN32

Result<std::string> exchangeWithService(Clock::time_point deadline, const std::string& endpoint,
                                        std::string_view request, std::size_t limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path) return fail(errorf("private service endpoint path too long: {}", endpoint));
  std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(systemError("open private service endpoint", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string what = "open " + endpoint;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(systemError(what, errno));
    if (auto s = waitFd(fd, POLLOUT, deadline, what); !s) return fail(s.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(systemError(what, err));
  }
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto s = waitFd(fd, POLLOUT, deadline, "write private service request"); !s) return fail(s.error());
      continue;
    }
    if (n < 0) return fail(systemError("write private service request", errno));
    off += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[8192];
  for (;;) {
    if (auto nl = in.find('\n'); nl != std::string::npos) {
      in.resize(nl);
      break;
    }
    if (in.size() > limit) return fail(tooLong(limit));
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto s = waitFd(fd, POLLIN, deadline, "read private service response"); !s) return fail(s.error());
      continue;
    }
    if (n < 0) return fail(systemError("read private service response", errno));
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (in.size() > limit) return fail(tooLong(limit));
  return in;
}

#else

Result<std::string> exchangeWithService(Clock::time_point deadline, const std::string& endpoint,
                                        std::string_view request, std::size_t limit) {
  std::wstring name = platform::widen(endpoint);
  std::string what = "open " + endpoint;
  Handle pipe;
  for (;;) {
    // Identification only: the server may learn who calls, never act as the caller.
    pipe.h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe.h != INVALID_HANDLE_VALUE) break;
    DWORD e = GetLastError();
    // Every instance is serving someone else: wait for one to come free.
    if (e != ERROR_PIPE_BUSY) return fail(platform::windowsError(what, e));
    int left = msUntil(deadline);
    if (left == 0) return fail(timeoutError(what));
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min(left, 100)));
  }
  // Any process can create the service's pipe name first; only the service runs as
  // LocalSystem. Nothing is sent to another server.
  if (endpoint == kWindowsPipePath) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe.h, &pid)) return fail(platform::lastWindowsError(what));
    auto system = platform::processIsLocalSystem(pid);
    if (!system) return fail(Error::wrap(what, system.error()));
    if (!*system) {
      return fail(Error(what + ": the pipe's server is not the private-network service (it does not run as LocalSystem)",
                        "untrusted_server"));
    }
  }
  Handle event;
  event.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event.h == nullptr) return fail(platform::lastWindowsError(what));

  for (std::size_t off = 0; off < request.size();) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ResetEvent(event.h);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(request.size() - off, 1 << 16));
    BOOL started = WriteFile(pipe.h, request.data() + off, chunk, nullptr, &ov);
    auto n = finishIo(pipe.h, ov, started, deadline, "write private service request");
    if (!n) return fail(n.error());
    if (*n == 0) return fail("write private service request: the service closed the connection");
    off += *n;
  }
  std::string in;
  char buf[8192];
  for (;;) {
    if (auto nl = in.find('\n'); nl != std::string::npos) {
      in.resize(nl);
      break;
    }
    if (in.size() > limit) return fail(tooLong(limit));
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ResetEvent(event.h);
    BOOL started = ReadFile(pipe.h, buf, sizeof buf, nullptr, &ov);
    auto n = finishIo(pipe.h, ov, started, deadline, "read private service response");
    if (!n) return fail(n.error());
    if (*n == 0) break;
    in.append(buf, *n);
  }
  if (in.size() > limit) return fail(tooLong(limit));
  return in;
}

#endif

}  // namespace vdft::privnet
