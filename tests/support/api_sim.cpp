#include "support/api_sim.hpp"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"

namespace vdft::test {

std::string refusedUrl() {
  // Bind a port, then close it: nothing listens there afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot reserve a loopback port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}", port);
}

api::LogFn LogCapture::fn() {
  return [this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

SimService::SimService(bool withSecondary) : state(std::make_shared<sim::SimState>()) {
  primary = std::make_unique<sim::ApiServer>(state, sim::ApiServerOptions{.name = "primary"});
  if (auto s = primary->start(); !s) throw std::runtime_error(s.error().message());
  if (withSecondary) {
    secondary = std::make_unique<sim::ApiServer>(state, sim::ApiServerOptions{.name = "secondary"});
    if (auto s = secondary->start(); !s) throw std::runtime_error(s.error().message());
  }
  sim::Account a;
  a.email = "ada@example.test";
  a.password = "correct horse";
  userId = state->addAccount(a);
  std::tie(token, refreshToken) = state->login(userId, deviceId, "ada-laptop");
}

SimService::~SimService() {
  if (secondary) secondary->stop();
  primary->stop();
}

std::string SimService::statePath() const { return joinPath(joinPath(dir.path(), ".veldrift"), "api_endpoint.json"); }

api::ClientOptions SimService::options() {
  api::ClientOptions o;
  o.timing.requestTimeout = std::chrono::milliseconds(300);
  o.timing.authTimeout = std::chrono::milliseconds(300);
  o.statePath = statePath();
  o.logf = logs.fn();
  return o;
}

std::shared_ptr<api::Client> SimService::client(const std::string& primaryBase, const std::string& secondaryBase) {
  auto c = api::Client::New(primaryBase, secondaryBase, token, options());
  c->SetRefreshToken(refreshToken);
  c->SetDeviceID(deviceId);
  return c;
}

std::string SimService::addTunnel(const std::string& name, int localPort) {
  sim::Tunnel t;
  t.userId = userId;
  t.record.Name = name;
  t.record.LocalPort = localPort;
  t.record.RemotePort = 30000 + localPort % 1000;
  return state->addTunnel(t);
}

int SimService::count(const std::string& server, const std::string& method, const std::string& pathPrefix) const {
  int n = 0;
  for (const auto& r : state->requests()) {
    if ((server.empty() || r.server == server) && (method.empty() || r.method == method) &&
        r.path.rfind(pathPrefix, 0) == 0) {
      ++n;
    }
  }
  return n;
}

}  // namespace vdft::test
