#include "support/dns_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace vdft::testing {

namespace {

constexpr std::uint16_t kTypeA = 1;

struct Question {
  std::string name;  // lower case, no final dot
  std::uint16_t type = 0;
  std::size_t end = 0;  // offset just past the question
};

std::optional<Question> parseQuestion(const std::uint8_t* p, std::size_t n) {
  if (n < 12) return std::nullopt;
  std::size_t i = 12;
  Question q;
  while (i < n) {
    std::size_t len = p[i++];
    if (len == 0) break;
    if (len > 63 || i + len > n) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (std::size_t k = 0; k < len; ++k) q.name += static_cast<char>(std::tolower(p[i + k]));
    i += len;
  }
  if (i + 4 > n) return std::nullopt;
  q.type = static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]);
  q.end = i + 4;
  return q;
}

}  // namespace

FakeNameServer::FakeNameServer(bool allSilent) : allSilent_(allSilent) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeNameServer::~FakeNameServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeNameServer::answer(const std::string& name, const std::string& ipv4) {
  std::lock_guard lock(mu_);
  answers_[name] = ipv4;
}

void FakeNameServer::silence(const std::string& name) {
  std::lock_guard lock(mu_);
  silent_.insert(name);
}

std::string FakeNameServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

int FakeNameServer::asked(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = asked_.find(name);
  return it == asked_.end() ? 0 : it->second;
}

bool FakeNameServer::waitAsked(const std::string& name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return asked_.contains(name); });
}

std::shared_ptr<platform::NameResolver> FakeNameServer::resolver() const {
  platform::NameResolver::Settings s;
  s.servers = address();
  s.tryTimeout = std::chrono::hours(1);
  s.tries = 1;
  return std::make_shared<platform::NameResolver>(s);
}

void FakeNameServer::serve() {
  std::uint8_t buf[1500];
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    auto q = parseQuestion(buf, static_cast<std::size_t>(n));
    if (!q) continue;
    std::optional<std::string> ip;
    bool quiet;
    {
      std::lock_guard lock(mu_);
      ++asked_[q->name];
      cv_.notify_all();
      quiet = allSilent_ || silent_.contains(q->name);
      if (auto it = answers_.find(q->name); it != answers_.end()) ip = it->second;
    }
    if (quiet) continue;
    // The query's header and question, turned into the answer.
    std::vector<std::uint8_t> out(buf, buf + q->end);
    out[2] = static_cast<std::uint8_t>(0x80 | (buf[2] & 0x01));  // QR, the query's RD
    out[3] = static_cast<std::uint8_t>(0x80 | (ip ? 0 : 3));     // RA; NXDOMAIN for unknown names
    out[4] = 0, out[5] = 1;                                       // one question
    const bool withAnswer = ip && q->type == kTypeA;
    out[6] = 0, out[7] = withAnswer ? 1 : 0;
    out[8] = out[9] = out[10] = out[11] = 0;
    if (withAnswer) {
      in_addr a{};
      ::inet_pton(AF_INET, ip->c_str(), &a);
      const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&a);
      std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]};
      out.insert(out.end(), rr, rr + sizeof rr);
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

bool hostsFileHasLocalhost() {
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string ip, name;
    if (!(words >> ip) || ip != "127.0.0.1") continue;
    while (words >> name)
      if (name == "localhost") return true;
  }
  return false;
}

}  // namespace vdft::testing
