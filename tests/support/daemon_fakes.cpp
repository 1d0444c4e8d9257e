#include "support/daemon_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/client.hpp"
#include "base/strings.hpp"
#include "config/credentials.hpp"

namespace vdft::test {

Status FakeRunner::start() {
  Status st = onStart_ ? onStart_(params) : Status{};
  if (!st) {
    state_ = daemon::kRunnerFailed;
    done_.fire();
    return st;
  }
  // A stop that raced the start wins.
  int expected = daemon::kRunnerStarting;
  state_.compare_exchange_strong(expected, daemon::kRunnerConnected);
  return {};
}

void FakeRunner::stop() {
  ++stops;
  state_ = daemon::kRunnerStopped;
  done_.fire();
}

std::string FakeRunner::tag() const {
  std::string p = params.spec.protocol;
  for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return params.spec.label + " " + p;
}

void FakeRunner::addTraffic(std::int64_t in, std::int64_t out, std::int64_t reconnects) {
  bytesIn_ += in;
  bytesOut_ += out;
  reconnects_ += reconnects;
}

daemon::RunnerFactory FakeRunners::factory() {
  return [this](daemon::RunnerParams p) -> std::shared_ptr<daemon::ConnectionRunner> {
    std::lock_guard lock(mu_);
    auto r = std::make_shared<FakeRunner>(std::move(p), [this](const daemon::RunnerParams& rp) {
      std::function<Status(const daemon::RunnerParams&)> hook;
      {
        std::lock_guard l(mu_);
        hook = hook_;
      }
      return hook ? hook(rp) : Status{};
    });
    runners_.push_back(r);
    return r;
  };
}

std::vector<std::shared_ptr<FakeRunner>> FakeRunners::all() const {
  std::lock_guard lock(mu_);
  return runners_;
}

std::vector<std::shared_ptr<FakeRunner>> FakeRunners::of(const std::string& label) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<FakeRunner>> out;
  for (const auto& r : runners_) {
    if (r->params.spec.label == label) out.push_back(r);
  }
  return out;
}

void FakeRunners::setStartHook(std::function<Status(const daemon::RunnerParams&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Gate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::arriveAndWait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  arrived_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

bool Gate::waitArrived(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return arrived_; });
}

DaemonWorld::DaemonWorld() = default;

void DaemonWorld::signIn(const std::string& workspace) {
  config::Credentials c;
  c.Token = sim.token;
  c.RefreshToken = sim.refreshToken;
  c.UserID = sim.userId;
  c.Email = "ada@example.test";
  c.DeviceID = sim.deviceId;
  c.PlanName = "FREE";
  c.WorkspaceID = workspace;
  if (auto st = config::Save(c); !st) throw std::runtime_error(st.error().message());
}

daemon::ManagerOptions DaemonWorld::options() {
  daemon::ManagerOptions o;
  o.runners = runners.factory();
  o.container = false;
  o.makeClient = [this](const config::Credentials& c) {
    auto client = api::Client::New(sim.primaryUrl(), "", c.Token, sim.options());
    client->SetRefreshToken(c.RefreshToken);
    client->SetDeviceID(c.DeviceID);
    client->SetWorkspaceID(c.WorkspaceID);
    return client;
  };
  return o;
}

std::string DaemonWorld::addTunnel(const std::string& name, int localPort,
                                   const std::function<void(api::Tunnel&)>& change) {
  sim::Tunnel t;
  t.userId = sim.userId;
  t.record.Name = name;
  t.record.LocalPort = localPort;
  t.record.LocalHost = "127.0.0.1";
  t.record.RemotePort = 30000 + localPort % 1000;
  t.record.Protocol = "tcp";
  t.record.Status = "active";
  t.record.ControlHost = "127.0.0.2";
  if (change) change(t.record);
  return sim.state->addTunnel(t);
}

IdleListener::IdleListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

IdleListener::~IdleListener() { ::close(fd_); }

}  // namespace vdft::test
