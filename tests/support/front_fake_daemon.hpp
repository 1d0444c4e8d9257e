// An in-process stand-in for the daemon: the real IPC server in a temporary configuration
// directory, answering with a handler the test writes, and remembering every request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {

class FakeDaemon {
 public:
  using Handler = std::function<Result<ipc::Response>(const ipc::Request&, const ipc::SendLine&, Signal&)>;
  // Serves in `dir` (a fresh temporary directory when empty).
  explicit FakeDaemon(std::string version, Handler handler, std::string dir = "");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& dir() const { return dir_; }
  ipc::Client client() const { return ipc::Client(server_->info()); }
  // Closes the listener: from now on the daemon no longer answers.
  void close();
  bool closed() const;
  // Every request received so far, in order ("cmd" and raw args).
  std::vector<ipc::Request> requests() const;

 private:
  std::unique_ptr<TempDir> ownDir_;
  std::string dir_;
  std::unique_ptr<ipc::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<ipc::Request> requests_;
  bool closed_ = false;
};

// A response carrying `record` as its data.
template <class Record>
ipc::Response dataResponse(const Record& record) {
  ipc::Response r;
  r.ok = true;
  r.data = ipc::encodeRecord(record);
  return r;
}

}  // namespace vdft::test
