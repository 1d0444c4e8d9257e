// A one-connection stand-in for the private service on a Unix socket, for the call and
// service-manager tests.
#pragma once

#include <string>
#include <thread>

namespace vdft::test {

// A one-connection service on a Unix socket that records the request line and answers with
// a fixed text (or nothing, holding the connection open until the test ends).
class FakeService {
 public:
  FakeService(const std::string& path, std::string answer, bool silent = false);
  ~FakeService();
  // The request line it received (waits for the connection to end).
  std::string request();

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

}  // namespace vdft::test
