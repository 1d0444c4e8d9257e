// Socket plumbing shared by the IPC client and server: owned descriptors, the loopback
// listener, a dial with a connect time-out, whole writes, and a reader that splits a byte
// stream into consecutive JSON values (the line feed after each message is only a separator),
// checking them as they arrive and within a time and size limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// Checks JSON text one byte at a time, so that a stream is refused at the first byte that
// cannot continue a valid value instead of when the value would have ended, and at the first
// bracket that nests deeper than the JSON parser accepts (kMaxJsonDepth). It can also
// report the string value of one member of the top-level object as soon as it is complete.
class JsonScanner {
 public:
  enum class Step {
    more,        // the byte belongs to the value, which goes on
    done,        // the byte ended the value
    doneBefore,  // the value (a top-level number) ended just before this byte
    invalid,     // the byte cannot continue a JSON value
    tooDeep,     // the byte opens an array or object nested deeper than kMaxJsonDepth
  };
  using MemberFn = std::function<void(std::string_view value)>;

  Step feed(char c);
  // At the end of input: done for a complete top-level number, invalid otherwise.
  Step finish();
  // Ready for the next value; the watched member stays.
  void reset();
  // True once a byte other than leading whitespace has been fed.
  bool started() const { return started_; }
  // Calls `fn` with the raw text of the top-level member `name` when it is a string.
  void watchMember(std::string name, MemberFn fn);

 private:
  enum class St : std::uint8_t { value, valueOrEnd, keyOrEnd, key, colon, commaOrEnd, string, literal, number, end };
  enum class Num : std::uint8_t { minus, zero, intDigits, dot, fracDigits, e, eSign, expDigits };

  Step beginValue(char c);
  Step valueEnded();
  Step numberByte(char c);

  St st_ = St::value;
  std::string stack_;  // '{' and '[' of the open containers
  bool started_ = false;
  bool isKey_ = false;
  bool escape_ = false;
  int hexLeft_ = 0;
  const char* literal_ = nullptr;
  Num num_ = Num::minus;

  std::string watchName_;
  MemberFn watchFn_;
  bool capturing_ = false;      // collecting a top-level key or the watched value
  bool capturedEscape_ = false;
  bool keyMatches_ = false;
  std::string captured_;
};

struct ReadLimits {
  // Every wait for bytes ends by this time (an error coded "timeout"); none when empty.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A longer value ends the read with an error coded "too_large".
  std::size_t maxBytes = static_cast<std::size_t>(-1);
};

class JsonValueReader {
 public:
  explicit JsonValueReader(int fd) : fd_(fd) {}
  // The text of the next complete JSON value. End of stream gives an error coded "eof";
  // a read failure an error coded "read"; a byte that cannot continue a JSON value one
  // coded "syntax", and one nesting too deep one coded "depth", as soon as it arrives.
  // After a "timeout" the read may be resumed.
  Result<std::string> next();
  // Bytes received past the last value returned.
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

  ReadLimits& limits() { return limits_; }
  JsonScanner& scanner() { return scanner_; }

 private:
  Status fill();

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the value being read (after whitespace)
  std::size_t scan_ = 0;  // next byte to check
  JsonScanner scanner_;
  ReadLimits limits_;
};

}  // namespace vdft::ipc
