/*
 * Listens on a Unix socket and serves a single client from a background thread, which stores the
 * request and then answers or stays silent. request_ is read only after joining that thread, so it
 * needs no lock.
 */
#include "support/private_fake_service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace vdft::test {

FakeService::FakeService(const std::string& path, std::string answer, bool silent) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd_, 4), 0);
  thread_ = std::thread([this, answer = std::move(answer), silent] {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // A request may arrive in pieces, so reading continues until a newline, the end of the stream
    // or an error.
    while (request_.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    if (!silent) {
      for (std::size_t off = 0; off < answer.size();) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    } else {
      ::read(c, buf, sizeof buf);  // until the client gives up and closes
    }
    ::close(c);
  });
}
FakeService::~FakeService() {
  ::shutdown(fd_, SHUT_RDWR);
  // Shutting the listener down first wakes an accept() that no client ever reached; otherwise this
  // join would hang.
  thread_.join();
  ::close(fd_);
}
std::string FakeService::request() {
  thread_.join();
  // An empty thread takes the place of the joined one, so the destructor or another request() can
  // join again.
  thread_ = std::thread([] {});
  return request_;
}


}  // namespace vdft::test
