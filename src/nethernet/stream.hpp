// Blocking byte streams with deadlines for the signaling exchanges, which run one thread per
// connection: a socket descriptor polled together with the adapter's cancel descriptor, and
// a buffered reader on top of any byte source (the fuzz target feeds it plain bytes).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vdft::nethernet {

using Clock = std::chrono::steady_clock;

// Error codes of stream failures.
inline constexpr std::string_view kEof = "eof";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCanceled = "canceled";

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; an error with code kEof at the end of the stream.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
};

// A connected socket owned by the stream. Every wait also watches `cancelFd` (readable once
// the owner shuts down), so no exchange outlives its adapter.
class FdStream : public ByteSource {
 public:
  FdStream(int fd, int cancelFd) : fd_(fd), cancelFd_(cancelFd) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<std::size_t> read(char* buf, std::size_t n) override;
  Status writeAll(std::string_view data);

  void setDeadline(Clock::time_point t) { readDeadline_ = writeDeadline_ = t; }
  void setReadDeadline(Clock::time_point t) { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }
  void shutdownWrite();
  // Wakes any thread blocked on this stream (used by shutdown of the owner).
  void shutdownBoth();
  int fd() const { return fd_; }

 private:
  Status wait(short events, Clock::time_point deadline);

  int fd_;
  int cancelFd_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
};

// Connects a TCP socket to ip:port within the deadline; the result is a stream that owns it.
Result<std::unique_ptr<FdStream>> dialTcp(const std::string& ip, unsigned short port, Clock::time_point deadline,
                                          int cancelFd);

class BufReader {
 public:
  explicit BufReader(ByteSource& src, std::size_t size = 32768) : src_(src), size_(size) {}

  // The next byte without consuming it; an error with code kEof when the stream is empty.
  Result<unsigned char> peekByte();
  // One line including its line feed. `tooLong` is set, with an error, when no line feed
  // comes within the buffer size.
  Result<std::string> readLine(bool& tooLong);
  // Up to n bytes from the buffer or the source.
  Result<std::size_t> read(char* buf, std::size_t n);
  std::size_t size() const { return size_; }

 private:
  Status fill();

  ByteSource& src_;
  std::size_t size_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace vdft::nethernet
