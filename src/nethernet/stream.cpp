#include "nethernet/stream.hpp"

#include "platform/socket_os.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vdft::nethernet {

namespace {

Error timeoutError() { return Error("i/o timeout", std::string(kTimeout)); }
Error canceledError() { return Error("use of closed network connection", std::string(kCanceled)); }
Error eofError() { return Error("EOF", std::string(kEof)); }

// Waits for `events` on fd or readability of cancelFd, until the deadline.
Status pollFd(int fd, int cancelFd, short events, Clock::time_point deadline) {
  while (true) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(timeoutError());
      timeoutMs = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fds[2] = {platform::pollEntry(fd, events), platform::pollEntry(cancelFd, POLLIN)};
    int n = platform::pollSockets(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      int e = platform::socketError();
      if (e == EINTR) continue;
      return fail(systemError("poll", e));
    }
    if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return fail(canceledError());
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

Result<std::size_t> StringSource::read(char* buf, std::size_t n) {
  if (data_.empty()) return fail(eofError());
  std::size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

FdStream::~FdStream() {
  if (fd_ >= 0) platform::closeSocket(fd_);
}

Status FdStream::wait(short events, Clock::time_point deadline) { return pollFd(fd_, cancelFd_, events, deadline); }

Result<std::size_t> FdStream::read(char* buf, std::size_t n) {
  while (true) {
    if (auto st = wait(POLLIN, readDeadline_); !st) return std::unexpected(st.error());
    ssize_t k = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (k > 0) return static_cast<std::size_t>(k);
    if (k == 0) return fail(eofError());
    int e = platform::socketError();
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
    return fail(systemError("read", e));
  }
}

Status FdStream::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (auto st = wait(POLLOUT, writeDeadline_); !st) return st;
    ssize_t k = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | platform::kSendNoSignal);
    if (k >= 0) {
      data.remove_prefix(static_cast<std::size_t>(k));
      continue;
    }
    int e = platform::socketError();
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
    return fail(systemError("write", e));
  }
  return {};
}

void FdStream::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
void FdStream::shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

Result<std::unique_ptr<FdStream>> dialTcp(const std::string& ip, unsigned short port, Clock::time_point deadline,
                                          int cancelFd) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return fail("dial tcp " + ip + ": invalid address");
  }
  int fd = platform::openSocket(family, SOCK_STREAM, 0, true);
  if (fd < 0) return fail(systemError("socket", platform::socketError()));
  auto stream = std::make_unique<FdStream>(fd, cancelFd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int cerr = platform::socketError();
    if (!platform::connectPending(cerr)) return fail(systemError("dial tcp", cerr));
    if (auto st = pollFd(fd, cancelFd, POLLOUT, deadline); !st) {
      return fail(Error::wrap("dial tcp", st.error()));
    }
    int err = 0;
    socklen_t errLen = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &errLen);
#ifdef _WIN32
    err = platform::errnoFromWinsock(err);
#endif
    if (err != 0) return fail(systemError("dial tcp", err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return stream;
}

Status BufReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t room = size_ > buf_.size() ? size_ - buf_.size() : 0;
  if (room == 0) return {};
  std::size_t old = buf_.size();
  buf_.resize(old + room);
  auto n = src_.read(buf_.data() + old, room);
  buf_.resize(old + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<unsigned char> BufReader::peekByte() {
  while (pos_ >= buf_.size()) {
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
  return static_cast<unsigned char>(buf_[pos_]);
}

Result<std::string> BufReader::readLine(bool& tooLong) {
  tooLong = false;
  std::size_t scanned = pos_;
  while (true) {
    std::size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ >= size_) {
      tooLong = true;
      return fail("line exceeds the read buffer");
    }
    std::size_t consumed = pos_;
    scanned = buf_.size() - consumed;
    if (auto st = fill(); !st) return std::unexpected(st.error());
    // fill() moved the unread data to the front.
  }
}

Result<std::size_t> BufReader::read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (pos_ < buf_.size()) {
    std::size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  return src_.read(buf, n);
}

}  // namespace vdft::nethernet
