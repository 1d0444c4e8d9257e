// Socket plumbing shared by the IPC client and server: owned descriptors, the loopback
// listener, a dial with a connect time-out, whole writes, and a reader that splits a byte
// stream into consecutive JSON values (the line feed after each message is only a separator).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::ipc {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A TCP listener on 127.0.0.1 with a port the system picks.
Result<Fd> listenLoopback();
// "host:port" of a bound socket.
Result<std::string> localAddress(int fd);
// Connects to "host:port" ("[v6]:port" too) within `timeout`.
Result<Fd> dialAddr(std::string_view addr, std::chrono::milliseconds timeout);
// Writes everything (no SIGPIPE on a closed peer).
Status writeAll(int fd, std::string_view data);

class JsonValueReader {
 public:
  explicit JsonValueReader(int fd) : fd_(fd) {}
  // The text of the next complete JSON value. End of stream gives an error coded "eof";
  // a read failure an error coded "read". The text is not validated here.
  Result<std::string> next();
  // Bytes received past the last value returned.
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

 private:
  // Scans from scan_; returns the end offset of a complete value, or npos for "need more".
  std::size_t scan(bool atEof);
  Status fill();

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the value being read (after whitespace)
  std::size_t scan_ = 0;  // scanning state, kept across reads
  int depth_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escape_ = false;
  int mode_ = 0;
};

}  // namespace vdft::ipc
