#include "support/loopback_faults.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/strings.hpp"

namespace vdft::test {

namespace {

// Appends up to 4096 bytes to buf. False covers an orderly close, a socket error and an expired
// receive timeout alike, so callers simply give the connection up.
bool readMore(int c, std::string& buf) {
  char chunk[4096];
  ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// A listening socket on an ephemeral loopback port; -1 (with a test failure) when none.
int listenLoopback(int backlog, sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a = {};
  // The port is left at 0, so bind picks a free one; getsockname then writes the chosen number
  // back into a for the caller.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DroppingServer::DroppingServer() {
  sockaddr_in a{};
  fd_ = listenLoopback(16, a);
  // Without a listener no thread starts and port_ stays 0; the destructor checks for both.
  if (fd_ < 0) return;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DroppingServer::~DroppingServer() {
  // The order matters: the flag and the shutdown end the accept loop, and joining it first means
  // conns_ can no longer grow while its threads are joined. The descriptor is closed last so its
  // number can't be reused while the loop still polls it.
  stop_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : conns_) t.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<DroppingServer::Seen> DroppingServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

int DroppingServer::connections() {
  std::lock_guard lock(mu_);
  return nextConn_;
}

void DroppingServer::acceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Waking every 50 ms lets the loop notice stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int id;
    {
      std::lock_guard lock(mu_);
      id = nextConn_++;
    }
    // conns_ needs no lock: this thread alone appends to it, and the destructor reads it after
    // joining this thread.
    conns_.emplace_back([this, c, id] { serve(c, id); });
  }
}

void DroppingServer::serve(int c, int id) {
  // A silent client holds a recv for at most 5 s, which also bounds how long the destructor waits
  // for this thread.
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  // n counts the requests already handled on this connection, so n > 0 means the connection is
  // being reused.
  for (int n = 0; !stop_; ++n) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(c, buf)) return (void)::close(c);
    }
    std::string head = buf.substr(0, end);
    std::size_t length = 0;
    // 15 is the length of "content-length:", and stoul skips the space after it. Without the
    // header the body counts as empty.
    if (auto at = toLower(head).find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    while (buf.size() < end + 4 + length) {
      if (!readMore(c, buf)) return (void)::close(c);
    }
    // Removes just this request; bytes of a following one that arrived in the same read stay in
    // buf for the next round.
    buf.erase(0, end + 4 + length);
    auto words = split(head.substr(0, head.find("\r\n")), " ");
    {
      std::lock_guard lock(mu_);
      seen_.push_back({words.at(0), words.at(1), id});
    }
    // The request is already in seen_ by now, so a test can tell that a dropped POST was read
    // although it got no answer.
    if (n > 0 && words.at(0) == "POST") return (void)::close(c);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return (void)::close(c);
  }
  ::close(c);
}

FullListener::FullListener() {
  sockaddr_in a{};
  // Backlog 0: the queue counts as full once one connection waits in it.
  fd_ = listenLoopback(0, a);
  if (fd_ < 0) return;
  address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The listener's queue as the system counts it: for a listening socket tcp_info carries
  // the connections waiting to be accepted and the most it takes.
  auto queue = [this](unsigned& waiting, unsigned& most) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    waiting = info.tcpi_unacked;
    most = info.tcpi_sacked;
    return true;
  };
  // A few connections at most; each is made only while the queue has room, so it completes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 4; ++round) {
    unsigned waiting = 0, most = 0;
    if (!queue(waiting, most)) {
      ADD_FAILURE() << "TCP_INFO on the listener: " << std::strerror(errno);
      return;
    }
    // With a limit of 0, round 0 sees 0 > 0, which is false, and adds a filler; round 1 sees 1 > 0
    // and the listener is ready.
    if (waiting > most) {
      ready_ = true;
      return;
    }
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (f < 0 || ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "filling connect: " << std::strerror(errno);
      if (f >= 0) ::close(f);
      return;
    }
    fillers_.push_back(f);
    // Queued once the handshake's last step reached the listener: wait for the count.
    unsigned now = waiting;
    // A failing counter read also ends this wait; the next round then meets the failure and
    // reports it.
    while (queue(now, most) && now == waiting) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the listener never counted the filling connection";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ADD_FAILURE() << "the accept queue did not fill";
}

FullListener::~FullListener() {
  for (int f : fillers_) ::close(f);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vdft::test
