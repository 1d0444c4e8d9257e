/*
 * Runs an ipc::Server on a background thread and appends each request to a log before passing it
 * to the test's handler. The log and the closed flag share one mutex. Destruction closes the
 * listener, joins the serving thread, then destroys the server.
 */
#include "support/front_fake_daemon.hpp"

namespace vdft::test {

FakeDaemon::FakeDaemon(std::string version, Handler handler, std::string dir) {
  if (dir.empty()) {
    ownDir_ = std::make_unique<TempDir>();
    dir = ownDir_->path();
  }
  dir_ = dir;
  auto s = ipc::Server::create(
      dir_, version, [this, handler](const ipc::Request& r, const ipc::SendLine& send, Signal& gone) {
        {
          // The lock is dropped before the handler runs, so a slow handler doesn't block
          // requests() or closed().
          std::lock_guard lock(mu_);
          requests_.push_back(r);
        }
        return handler(r, send, gone);
      });
  if (!s) throw std::runtime_error(s.error().message());
  server_ = std::move(*s);
  thread_ = std::thread([this] { (void)server_->serve(); });
}

FakeDaemon::~FakeDaemon() {
  close();
  if (thread_.joinable()) thread_.join();
  // Joins the connections still being handled while the request log they append to lives.
  server_.reset();
}

void FakeDaemon::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  server_->close();
}

bool FakeDaemon::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<ipc::Request> FakeDaemon::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace vdft::test
