/*
 * Wraps plain IPv4 loopback sockets and a shared list of log lines for tests. TcpClient sends raw
 * bytes and collects the reply against an overall deadline; httpExchange uses one for a single
 * request, and parseResponse splits the text that comes back. UdpPeer sends and receives datagrams
 * from one bound port. LogLines takes lines from any thread and wakes those waiting for a matching
 * one. Failures show up as return values such as false, "" or an empty optional, not as
 * exceptions.
 */
#include "support/nethernet_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vdft::nethernet::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TcpClient::TcpClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = loopback(port);
  // A refused connection leaves fd_ at -1, which is what connected() tests and what makes the
  // later close a no-op.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TcpClient::~TcpClient() { close(); }

// Ends the sending direction alone; the peer sees the end of the input while its reply can still
// be read.
void TcpClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpClient::resetAndClose() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset, so
  // the peer sees an error instead of an end of stream.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close();
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the descriptor lets the destructor run after an explicit close without closing a
  // number that may belong to another socket by then.
  fd_ = -1;
}

bool TcpClient::send(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take just part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string TcpClient::readAll(std::chrono::milliseconds limit) {
  std::string out;
  peerClosed_ = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (fd_ >= 0) {
    // The time left is worked out anew each round, so a peer that trickles bytes can't stretch the
    // total beyond limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // Only a read of 0 bytes is an orderly close; after a reset recv gives -1 and peerClosed_
    // stays false.
    peerClosed_ = n == 0;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string httpExchange(int port, const std::string& request) {
  TcpClient c(port);
  // A failed connection or send gives "", the same as a peer that closed without answering.
  if (!c.connected() || !c.send(request)) return "";
  c.shutdownWrite();
  return c.readAll();
}

std::string ParsedResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

bool ParsedResponse::has(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return lower(kv.first) == lower(name); });
}

ParsedResponse parseResponse(const std::string& raw) {
  ParsedResponse r;
  auto end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the status takes the three characters from offset 9, so at least 12 are
  // needed. Text without a complete header block returns with status 0.
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header's line break is the start of the blank line, so pos ends up at end + 2 and the
  // loop stops. A response without headers starts there and skips the loop.
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  // The body is kept just as it arrived, with no decoding of chunks or compression.
  r.body = raw.substr(end + 4);
  return r;
}

UdpPeer::UdpPeer(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;  // port() stays 0
  // With port 0 the system chose the number, so it is read back from the socket.
  socklen_t len = sizeof(sa);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::sendTo(int port, const std::vector<std::uint8_t>& data) {
  auto sa = loopback(port);
  ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

void UdpPeer::sendTo(int port, const std::string& data) {
  sendTo(port, std::vector<std::uint8_t>(data.begin(), data.end()));
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout and an error both give nullopt, while an empty datagram gives a Datagram with empty
  // data.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return Datagram{std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
}

void LogLines::add(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex straight away.
  cv_.notify_all();
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int LogLines::count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

bool LogLines::waitFor(const std::string& needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The check covers all lines collected so far, so a line logged before the call satisfies it at
  // once. The wait gives up the mutex, which lets add() get in.
  return cv_.wait_for(lock, limit, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  });
}

}  // namespace vdft::nethernet::test
