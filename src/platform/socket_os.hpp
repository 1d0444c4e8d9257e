// BSD sockets on both platforms: the POSIX headers on Linux, Winsock on Windows, and the few
// calls whose form differs (closing, the last error, blocking mode, polling, the send flag
// that keeps a closed peer from raising SIGPIPE). Socket handles are kept in an int on both:
// Winsock's handles are kernel handle values, which fit.
#pragma once

#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <io.h>

#ifndef ENOPROTOOPT
#define ENOPROTOOPT 109
#endif

// The retransmission limit of a TCP connection, in seconds (older MinGW headers lack it).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

// Winsock handles are not C runtime descriptors: the runtime's close on one leaks the socket
// (and may raise its invalid-parameter handler). Every file that includes the socket layer is
// refused those calls at compile time; sockets close with closeSocket.
extern "C" {
int __cdecl close(int) __attribute__((unavailable("a socket closes with vdft::platform::closeSocket")));
_CRTIMP int __cdecl _close(int) __attribute__((unavailable("a socket closes with vdft::platform::closeSocket")));
}

// Every socket polled before its reads and writes is non-blocking already.
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vdft::platform {

#ifdef _WIN32
inline constexpr int kSendNoSignal = 0;

// Winsock's error numbers as the errno values the callers test and print.
inline int errnoFromWinsock(int e) {
  switch (e) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENOTCONN: return ENOTCONN;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEACCES: return EACCES;
    case WSAESHUTDOWN: return EPIPE;
    default: return e;
  }
}
inline int socketError() { return errnoFromWinsock(::WSAGetLastError()); }
inline int closeSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
// Sockets are created not inheritable, so a started process gets none of ours.
inline int openSocket(int family, int type, int protocol, bool nonBlocking) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  if (nonBlocking) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
  }
  return static_cast<int>(s);
}
inline void setNonBlocking(int fd, bool on) {
  u_long v = on ? 1 : 0;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &v);
}
inline int pollSockets(pollfd* fds, unsigned n, int timeoutMs) {
  int r = ::WSAPoll(fds, n, timeoutMs);
  return r == SOCKET_ERROR ? -1 : r;
}
// A connected loopback pair standing in for an event descriptor: Winsock polls only sockets,
// so a wake-up is a byte written to `writeEnd`, which makes `readEnd` readable. Both ends are
// non-blocking and not inheritable.
inline bool wakePair(int& readEnd, int& writeEnd) {
  readEnd = writeEnd = -1;
  int listener = openSocket(AF_INET, SOCK_STREAM, 0, false);
  if (listener < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  bool ok = ::bind(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(static_cast<SOCKET>(listener), 1) == 0 &&
            ::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  if (ok) {
    writeEnd = openSocket(AF_INET, SOCK_STREAM, 0, false);
    ok = writeEnd >= 0 &&
         ::connect(static_cast<SOCKET>(writeEnd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  if (ok) {
    SOCKET r = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    ok = r != INVALID_SOCKET;
    if (ok) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(r), HANDLE_FLAG_INHERIT, 0);
      readEnd = static_cast<int>(r);
      setNonBlocking(readEnd, true);
      setNonBlocking(writeEnd, true);
    }
  }
  closeSocket(listener);
  if (!ok && writeEnd >= 0) {
    closeSocket(writeEnd);
    writeEnd = -1;
  }
  return ok;
}
// A non-blocking connect that is still under way.
inline bool connectPending(int err) { return err == EWOULDBLOCK || err == EINPROGRESS; }
// Keeps a socket another library opened out of the processes this one starts.
inline void notInherited(int fd) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(fd)), HANDLE_FLAG_INHERIT, 0);
}
// How long sent data may stay unacknowledged before the system drops the connection: the
// retransmission limit in whole seconds, rounded up. 0 or the error number.
inline int setUnacknowledgedLimit(int fd, std::chrono::milliseconds limit) {
  DWORD secs = static_cast<DWORD>((limit.count() + 999) / 1000);
  if (::setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&secs), sizeof secs) != 0)
    return socketError();
  return 0;
}
inline int unacknowledgedLimit(int fd, std::chrono::milliseconds& limit) {
  DWORD secs = 0;
  int len = sizeof secs;
  if (::getsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<char*>(&secs), &len) != 0)
    return socketError();
  limit = std::chrono::seconds(secs);
  return 0;
}
// Bounds the data a TCP socket holds that it has not sent yet, so that the sender decides
// late what goes next. Winsock has no such limit: there the send buffer alone bounds it and
// this reports ENOPROTOOPT. 0 or the error number.
inline int limitUnsentBytes(int, int) { return ENOPROTOOPT; }
inline int unsentLimit(int, int&) { return ENOPROTOOPT; }
// The process id, as the daemon publishes it.
inline int currentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }
#else
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
inline int socketError() { return errno; }
inline int closeSocket(int fd) { return ::close(fd); }
inline int openSocket(int family, int type, int protocol, bool nonBlocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}
inline void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}
inline int pollSockets(pollfd* fds, unsigned n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }
// The same wake-up as on Windows, from a local socket pair: a byte written to `writeEnd`
// makes `readEnd` readable. Both ends are non-blocking and closed on exec.
inline bool wakePair(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    readEnd = writeEnd = -1;
    return false;
  }
  readEnd = fds[0];
  writeEnd = fds[1];
  return true;
}
inline bool connectPending(int err) { return err == EINPROGRESS; }
inline void notInherited(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
// How long sent data may stay unacknowledged before the kernel drops the connection
// (TCP_USER_TIMEOUT, milliseconds). 0 or the error number.
inline int setUnacknowledgedLimit(int fd, std::chrono::milliseconds limit) {
  unsigned int ms = static_cast<unsigned int>(limit.count());
  return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0 ? 0 : errno;
}
inline int unacknowledgedLimit(int fd, std::chrono::milliseconds& limit) {
  unsigned int ms = 0;
  socklen_t len = sizeof ms;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len) != 0) return errno;
  limit = std::chrono::milliseconds(ms);
  return 0;
}
// Bounds the data a TCP socket holds that it has not sent yet (TCP_NOTSENT_LOWAT): the
// socket takes more only while less than `bytes` waits unsent, and polls writable below half
// of it, so the sender decides late what goes next. 0 or the error number.
inline int limitUnsentBytes(int fd, int bytes) {
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0 ? 0 : errno;
}
inline int unsentLimit(int fd, int& bytes) {
  socklen_t len = sizeof bytes;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, &len) == 0 ? 0 : errno;
}
inline int currentProcessId() { return static_cast<int>(::getpid()); }
#endif

// One entry of a poll set (Winsock's descriptor type is wider than int).
inline pollfd pollEntry(int fd, short events) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = events;
  return p;
}

// Starts the socket library once per process (nothing to do on Linux).
inline void initSockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

}  // namespace vdft::platform
