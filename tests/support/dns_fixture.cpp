#include "support/dns_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace vdft::testing {

namespace {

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

// The record's data when the address has the family of the query's type.
std::optional<std::vector<std::uint8_t>> recordData(const std::string& ip, std::uint16_t type) {
  if (type == kTypeA) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
    return std::vector<std::uint8_t>(b, b + 4);
  }
  if (type == kTypeAAAA) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, ip.c_str(), &a) != 1) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
    return std::vector<std::uint8_t>(b, b + 16);
  }
  return std::nullopt;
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
  resolvConf_ = dir_.path() + "/resolv.conf";
  hosts_ = dir_.path() + "/hosts";
  // No search domains: a name is asked as it is written.
  writeResolvConf("options ndots:1\n");
  writeHosts("");
  thread_ = std::thread([this] { serve(); });
}

FakeNameServer::~FakeNameServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeNameServer::answer(const std::string& name, const std::string& ip) {
  std::lock_guard lock(mu_);
  answers_[name].push_back(ip);
}

void FakeNameServer::silence(const std::string& name, std::uint16_t type) {
  std::lock_guard lock(mu_);
  silent_.insert({name, type});
}

void FakeNameServer::speak(const std::string& name, std::uint16_t type) {
  std::lock_guard lock(mu_);
  silent_.erase({name, type});
}

void FakeNameServer::respond(const std::string& name, int rcode) {
  std::lock_guard lock(mu_);
  codes_[name] = rcode;
}

std::string FakeNameServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

int FakeNameServer::asked(const std::string& name, std::uint16_t type) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [key, count] : asked_) {
    if (key.first == name && (type == 0 || key.second == type)) n += count;
  }
  return n;
}

bool FakeNameServer::waitAsked(const std::string& name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& [key, count] : asked_) {
      if (key.first == name) return true;
    }
    return false;
  });
}

void FakeNameServer::writeFile(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  // Later than every earlier write, whatever the file system's clock granularity.
  namespace fs = std::filesystem;
  ++writes_;
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(10 * writes_));
}

void FakeNameServer::writeResolvConf(const std::string& text) { writeFile(resolvConf_, text); }
void FakeNameServer::writeHosts(const std::string& text) { writeFile(hosts_, text); }

platform::NameResolver::Settings FakeNameServer::settings() const {
  platform::NameResolver::Settings s;
  s.servers = address();
  s.tryTimeout = std::chrono::hours(1);
  s.tries = 1;
  s.resolvConf = resolvConf_;
  s.hostsFile = hosts_;
  s.configCheck = std::chrono::milliseconds(0);
  return s;
}

std::shared_ptr<platform::NameResolver> FakeNameServer::resolver() const { return resolver(settings()); }

std::shared_ptr<platform::NameResolver> FakeNameServer::resolver(platform::NameResolver::Settings s) const {
  return std::make_shared<platform::NameResolver>(std::move(s));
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
    std::vector<std::vector<std::uint8_t>> records;
    bool quiet;
    bool known = false;
    int rcode = 3;  // NXDOMAIN
    {
      std::lock_guard lock(mu_);
      ++asked_[{q->name, q->type}];
      cv_.notify_all();
      quiet = allSilent_ || silent_.contains({q->name, 0}) || silent_.contains({q->name, q->type});
      if (auto it = answers_.find(q->name); it != answers_.end()) {
        known = true;
        for (const auto& ip : it->second) {
          if (auto data = recordData(ip, q->type)) records.push_back(*data);
        }
      }
      if (known) rcode = 0;
      if (auto it = codes_.find(q->name); it != codes_.end()) rcode = it->second;
    }
    if (quiet) continue;
    // The query's header and question, turned into the answer.
    std::vector<std::uint8_t> out(buf, buf + q->end);
    out[2] = static_cast<std::uint8_t>(0x80 | (buf[2] & 0x01));  // QR, the query's RD
    out[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0f));   // RA, the response code
    out[4] = 0, out[5] = 1;                                       // one question
    out[6] = 0, out[7] = static_cast<std::uint8_t>(records.size());
    out[8] = out[9] = out[10] = out[11] = 0;
    for (const auto& data : records) {
      std::uint8_t rr[] = {0xC0, 0x0C, static_cast<std::uint8_t>(q->type >> 8), static_cast<std::uint8_t>(q->type),
                           0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(data.size())};
      out.insert(out.end(), rr, rr + sizeof rr);
      out.insert(out.end(), data.begin(), data.end());
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

namespace {

std::vector<std::pair<std::string, std::string>> systemHostsEntries() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string ip, name;
    if (!(words >> ip)) continue;
    while (words >> name) out.emplace_back(name, ip);
  }
  return out;
}

}  // namespace

bool hostsFileHasLocalhost() {
  for (const auto& [name, ip] : systemHostsEntries()) {
    if (name == "localhost" && ip == "127.0.0.1") return true;
  }
  return false;
}

std::pair<std::string, std::string> otherSystemHostsName() {
  for (const auto& [name, ip] : systemHostsEntries()) {
    if (name.find("localhost") == std::string::npos && ip.find(':') == std::string::npos) return {name, ip};
  }
  return {};
}

}  // namespace vdft::testing
