#include "ipc/wire.hpp"

#include <cerrno>
#include <cstring>

#include "platform/socket_os.hpp"

namespace vdft::ipc {

void Fd::reset() {
  if (fd_ >= 0) platform::closeSocket(fd_);
  fd_ = -1;
}

Result<Fd> listenLoopback() {
  Fd fd(platform::openSocket(AF_INET, SOCK_STREAM, 0, false));
  if (!fd.valid()) return fail(systemError("listen tcp 127.0.0.1:0", platform::socketError()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(systemError("listen tcp 127.0.0.1:0", platform::socketError()));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(systemError("listen tcp 127.0.0.1:0", platform::socketError()));
  return fd;
}

Result<std::string> localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(systemError("getsockname", platform::socketError()));
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sa->sin_port));
  }
  auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &sa6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(sa6->sin6_port));
}

namespace {

Status splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("address {}: missing port in address", addr));
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return fail(fmt::format("address {}: missing port in address", addr));
  return {};
}

// Non-blocking connect raced against the time limit.
Result<Fd> connectOne(const addrinfo* ai, std::string_view addr, std::chrono::milliseconds timeout) {
  Fd fd(platform::openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true));
  if (!fd.valid()) return fail(systemError(fmt::format("dial tcp {}", addr), platform::socketError()));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    int cerr = platform::socketError();
    if (!platform::connectPending(cerr)) return fail(systemError(fmt::format("dial tcp {}", addr), cerr));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(Error(fmt::format("dial tcp {}: i/o timeout", addr), "timeout"));
      pollfd p{fd.get(), POLLOUT, 0};
      int n = platform::pollSockets(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && platform::socketError() == EINTR) continue;
      if (n < 0) return fail(systemError(fmt::format("dial tcp {}", addr), platform::socketError()));
      if (n == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
#ifdef _WIN32
      err = platform::errnoFromWinsock(err);
#endif
      if (err != 0) return fail(systemError(fmt::format("dial tcp {}", addr), err));
      break;
    }
  }
  platform::setNonBlocking(fd.get(), false);
  return fd;
}

}  // namespace

Result<Fd> dialAddr(std::string_view addr, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (auto st = splitHostPort(addr, host, port); !st) return fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("dial tcp {}: {}", addr, ::gai_strerror(rc)));
  Result<Fd> last = fail(fmt::format("dial tcp {}: no address", addr));
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    last = connectOne(ai, addr, timeout);
    if (last) break;
  }
  ::freeaddrinfo(res);
  return last;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), platform::kSendNoSignal);
    if (n < 0 && platform::socketError() == EINTR) continue;
    if (n < 0) return fail(systemError("write", platform::socketError()));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
enum Mode { kNone = 0, kContainer, kString, kScalar };

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool endsScalar(char c) {
  return isSpace(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == '{' || c == '"';
}
}  // namespace

std::size_t JsonValueReader::scan(bool atEof) {
  while (scan_ < buf_.size()) {
    char c = buf_[scan_];
    if (!started_) {
      if (isSpace(c)) {
        pos_ = ++scan_;
        continue;
      }
      started_ = true;
      ++scan_;
      if (c == '{' || c == '[') {
        mode_ = kContainer;
        depth_ = 1;
      } else if (c == '"') {
        mode_ = kString;
        inString_ = true;
      } else {
        mode_ = kScalar;
      }
      continue;
    }
    if (inString_) {
      ++scan_;
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (mode_ == kString) return scan_;
      }
      continue;
    }
    if (mode_ == kScalar) {
      if (endsScalar(c)) return scan_;
      ++scan_;
      continue;
    }
    ++scan_;
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) return scan_;
    }
  }
  if (atEof && started_ && mode_ == kScalar) return scan_;
  return std::string::npos;
}

Status JsonValueReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return fail(Error("EOF", "eof"));
    int e = platform::socketError();
    if (e == EINTR) continue;
    return fail(Error(systemError("read", e).message(), "read"));
  }
}

Result<std::string> JsonValueReader::next() {
  for (;;) {
    std::size_t end = scan(false);
    if (end == std::string::npos) {
      auto st = fill();
      if (st) continue;
      if (!st.error().is("eof")) return fail(st.error());
      end = scan(true);
      if (end == std::string::npos) {
        if (started_) return fail(Error("unexpected EOF", "eof"));
        return fail(st.error());
      }
    }
    std::string text = buf_.substr(pos_, end - pos_);
    pos_ = scan_ = end;
    started_ = inString_ = escape_ = false;
    depth_ = 0;
    mode_ = kNone;
    return text;
  }
}

}  // namespace vdft::ipc
