#include "support/tunnel_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"

namespace vdft::testing {

std::string nextLoopbackAddress() {
  static std::atomic<int> counter{0};
  int n = counter++;
  unsigned pid = static_cast<unsigned>(::getpid());
  // Second octet 2..253 from the pid, third from the pid's high bits, fourth from the counter.
  return fmt::format("127.{}.{}.{}", 2 + pid % 250, (pid / 250) % 250, 2 + n % 250);
}

LogCapture::LogCapture() {
  setLogHook([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  });
}
LogCapture::~LogCapture() { setLogHook(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds limit, std::size_t times) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n >= times;
  });
}

namespace {
int listenOn(int type, int& port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, 256);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

TcpService::TcpService(Mode mode, std::chrono::milliseconds pause, int receiveBuffer, std::chrono::milliseconds startDelay)
    : mode_(mode), pause_(pause), startDelay_(startDelay) {
  listenFd_ = listenOn(SOCK_STREAM, port_, receiveBuffer);
  acceptThread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      accepted_++;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

TcpService::~TcpService() { stop(); }

void TcpService::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptThread_.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
}

void TcpService::serve(int fd) {
  if (mode_ == Mode::noRead) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  std::vector<char> buf(mode_ == Mode::slowEcho ? 4096 : 65536);
  if (startDelay_.count() > 0) std::this_thread::sleep_for(startDelay_);
  if (mode_ == Mode::http) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      request.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::string response = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                                       "Connection: close\r\n\r\n{}", httpBody.size(), httpBody);
    sendAll(fd, response.data(), response.size());
    ::shutdown(fd, SHUT_WR);
    return;
  }
  if (mode_ == Mode::replyAfterEOF || mode_ == Mode::digestAfterEOF) {
    std::size_t total = 0;
    std::uint64_t digest = fnv1a(nullptr, 0);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      digest = fnv1a(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n), digest);
    }
    std::string reply = mode_ == Mode::replyAfterEOF ? fmt::format("got {} bytes", total)
                                                     : fmt::format("{} {:x}", total, digest);
    sendAll(fd, reply.data(), reply.size());
    ::shutdown(fd, SHUT_WR);
    return;
  }
  for (;;) {
    if (mode_ == Mode::slowEcho) std::this_thread::sleep_for(pause_);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!sendAll(fd, buf.data(), static_cast<std::size_t>(n))) return;
  }
  ::shutdown(fd, SHUT_WR);
}

UdpEcho::UdpEcho(bool answer, int port) : answer_(answer), port_(port) {
  fd_ = listenOn(SOCK_DGRAM, port_);
  timeval tv{0, 20000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] {
    char buf[65536];
    while (!stopping_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      received_++;
      {
        std::lock_guard lock(mu_);
        senders_.push_back(ntohs(from.sin_port));
      }
      if (answer_) ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<int> UdpEcho::senderPorts() const {
  std::lock_guard lock(mu_);
  return senders_;
}

namespace {
// A socket of `type` connected to host:port (IPv4), or -1.
int connectSocket(int type, const std::string& host, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

timeval toTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}
}  // namespace

int connectUdp(const std::string& host, int port, std::chrono::milliseconds recvLimit) {
  int fd = connectSocket(SOCK_DGRAM, host, port);
  if (fd < 0) return -1;
  timeval tv = toTimeval(recvLimit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int connectTcp(const std::string& host, int port, std::chrono::milliseconds recvLimit) {
  int fd = connectSocket(SOCK_STREAM, host, port);
  if (fd < 0) return -1;
  timeval tv = toTimeval(recvLimit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readToEnd(int fd, std::vector<std::uint8_t>& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

bool readExactly(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string echoed(int fd, const std::string& msg) {
  std::string back(msg.size(), '\0');
  if (!sendAll(fd, msg.data(), msg.size()) || !readExactly(fd, back.data(), back.size())) return "";
  return back;
}

int unusedPort() {
  int port = 0;
  int fd = listenOn(SOCK_STREAM, port);
  ::close(fd);
  return port;
}

std::vector<std::uint8_t> patternBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<std::uint8_t>(x);
  }
  return out;
}

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n, std::uint64_t h) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace vdft::testing
