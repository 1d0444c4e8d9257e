#include "ipc/wire.hpp"

#include <cerrno>
#include <cstring>

#include "base/json.hpp"
#include "platform/socket_os.hpp"

#include <algorithm>

namespace vdft::ipc {

void Fd::reset() {
  if (fd_ >= 0) platform::closeSocket(fd_);
  fd_ = -1;
}

Result<Fd> listenLoopback() {
  Fd fd(platform::openSocket(AF_INET, SOCK_STREAM, 0, false));
  if (!fd.valid()) return fail(systemError("listen tcp 127.0.0.1:0", platform::socketError()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(systemError("listen tcp 127.0.0.1:0", platform::socketError()));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(systemError("listen tcp 127.0.0.1:0", platform::socketError()));
  return fd;
}

Result<std::string> localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(systemError("getsockname", platform::socketError()));
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sa->sin_port));
  }
  auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &sa6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(sa6->sin6_port));
}

namespace {

Status splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("address {}: missing port in address", addr));
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return fail(fmt::format("address {}: missing port in address", addr));
  return {};
}

// Non-blocking connect raced against the time limit.
Result<Fd> connectOne(const addrinfo* ai, std::string_view addr, std::chrono::milliseconds timeout) {
  Fd fd(platform::openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true));
  if (!fd.valid()) return fail(systemError(fmt::format("dial tcp {}", addr), platform::socketError()));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    int cerr = platform::socketError();
    if (!platform::connectPending(cerr)) return fail(systemError(fmt::format("dial tcp {}", addr), cerr));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(Error(fmt::format("dial tcp {}: i/o timeout", addr), "timeout"));
      pollfd p = platform::pollEntry(fd.get(), POLLOUT);
      int n = platform::pollSockets(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && platform::socketError() == EINTR) continue;
      if (n < 0) return fail(systemError(fmt::format("dial tcp {}", addr), platform::socketError()));
      if (n == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
#ifdef _WIN32
      err = platform::errnoFromWinsock(err);
#endif
      if (err != 0) return fail(systemError(fmt::format("dial tcp {}", addr), err));
      break;
    }
  }
  platform::setNonBlocking(fd.get(), false);
  return fd;
}

}  // namespace

Result<Fd> dialAddr(std::string_view addr, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (auto st = splitHostPort(addr, host, port); !st) return fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("dial tcp {}: {}", addr, ::gai_strerror(rc)));
  Result<Fd> last = fail(fmt::format("dial tcp {}: no address", addr));
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    last = connectOne(ai, addr, timeout);
    if (last) break;
  }
  ::freeaddrinfo(res);
  return last;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), platform::kSendNoSignal);
    if (n < 0 && platform::socketError() == EINTR) continue;
    if (n < 0) return fail(systemError("write", platform::socketError()));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void JsonScanner::watchMember(std::string name, MemberFn fn) {
  watchName_ = std::move(name);
  watchFn_ = std::move(fn);
}

void JsonScanner::reset() {
  st_ = St::value;
  stack_.clear();
  started_ = isKey_ = escape_ = false;
  hexLeft_ = 0;
  literal_ = nullptr;
  capturing_ = capturedEscape_ = keyMatches_ = false;
  captured_.clear();
}

JsonScanner::Step JsonScanner::valueEnded() {
  if (stack_.empty()) {
    st_ = St::end;
    return Step::done;
  }
  st_ = St::commaOrEnd;
  return Step::more;
}

JsonScanner::Step JsonScanner::beginValue(char c) {
  started_ = true;
  switch (c) {
    case '{':
      if (stack_.size() >= kMaxJsonDepth) return Step::tooDeep;
      stack_.push_back('{');
      st_ = St::keyOrEnd;
      return Step::more;
    case '[':
      if (stack_.size() >= kMaxJsonDepth) return Step::tooDeep;
      stack_.push_back('[');
      st_ = St::valueOrEnd;
      return Step::more;
    case '"':
      st_ = St::string;
      isKey_ = false;
      // The watched member's value: a string directly inside the top-level object.
      capturing_ = keyMatches_ && stack_ == "{" && watchFn_ != nullptr;
      capturedEscape_ = false;
      captured_.clear();
      keyMatches_ = false;
      return Step::more;
    case 't':
      literal_ = "rue";
      st_ = St::literal;
      return Step::more;
    case 'f':
      literal_ = "alse";
      st_ = St::literal;
      return Step::more;
    case 'n':
      literal_ = "ull";
      st_ = St::literal;
      return Step::more;
    case '-':
      num_ = Num::minus;
      st_ = St::number;
      return Step::more;
    default:
      if (!isDigit(c)) return Step::invalid;
      num_ = c == '0' ? Num::zero : Num::intDigits;
      st_ = St::number;
      return Step::more;
  }
}

JsonScanner::Step JsonScanner::numberByte(char c) {
  switch (num_) {
    case Num::minus:
      if (!isDigit(c)) return Step::invalid;
      num_ = c == '0' ? Num::zero : Num::intDigits;
      return Step::more;
    case Num::zero:
    case Num::intDigits:
      if (isDigit(c) && num_ == Num::intDigits) return Step::more;
      if (c == '.') {
        num_ = Num::dot;
        return Step::more;
      }
      if (c == 'e' || c == 'E') {
        num_ = Num::e;
        return Step::more;
      }
      break;
    case Num::dot:
      if (!isDigit(c)) return Step::invalid;
      num_ = Num::fracDigits;
      return Step::more;
    case Num::fracDigits:
      if (isDigit(c)) return Step::more;
      if (c == 'e' || c == 'E') {
        num_ = Num::e;
        return Step::more;
      }
      break;
    case Num::e:
      if (c == '+' || c == '-') {
        num_ = Num::eSign;
        return Step::more;
      }
      [[fallthrough]];
    case Num::eSign:
      if (!isDigit(c)) return Step::invalid;
      num_ = Num::expDigits;
      return Step::more;
    case Num::expDigits:
      if (isDigit(c)) return Step::more;
      break;
  }
  // A complete number ends at the first byte that is not part of it; that byte is then
  // read in the number's surroundings.
  if (valueEnded() == Step::done) return Step::doneBefore;
  return feed(c);
}

JsonScanner::Step JsonScanner::feed(char c) {
  switch (st_) {
    case St::value:
      if (isSpace(c)) return Step::more;
      return beginValue(c);
    case St::valueOrEnd:
      if (isSpace(c)) return Step::more;
      if (c == ']') {
        stack_.pop_back();
        return valueEnded();
      }
      return beginValue(c);
    case St::keyOrEnd:
    case St::key:
      if (isSpace(c)) return Step::more;
      if (c == '}' && st_ == St::keyOrEnd) {
        stack_.pop_back();
        return valueEnded();
      }
      if (c != '"') return Step::invalid;
      st_ = St::string;
      isKey_ = true;
      capturing_ = stack_ == "{" && watchFn_ != nullptr;
      capturedEscape_ = false;
      captured_.clear();
      return Step::more;
    case St::colon:
      if (isSpace(c)) return Step::more;
      if (c != ':') return Step::invalid;
      st_ = St::value;
      return Step::more;
    case St::commaOrEnd:
      if (isSpace(c)) return Step::more;
      if (c == ',') {
        st_ = stack_.back() == '{' ? St::key : St::value;
        return Step::more;
      }
      if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
        stack_.pop_back();
        return valueEnded();
      }
      return Step::invalid;
    case St::string:
      if (hexLeft_ > 0) {
        if (!isHex(c)) return Step::invalid;
        --hexLeft_;
        return Step::more;
      }
      if (escape_) {
        escape_ = false;
        if (c == 'u') {
          hexLeft_ = 4;
        } else if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
          return Step::invalid;
        }
        return Step::more;
      }
      if (c == '\\') {
        escape_ = capturedEscape_ = true;
        return Step::more;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Step::invalid;
      if (c != '"') {
        // A key longer than the watched name can no longer match; stop collecting it.
        if (capturing_ && isKey_ && captured_.size() > watchName_.size()) capturing_ = false;
        if (capturing_) captured_.push_back(c);
        return Step::more;
      }
      if (isKey_) {
        keyMatches_ = capturing_ && !capturedEscape_ && captured_ == watchName_;
        capturing_ = false;
        st_ = St::colon;
        return Step::more;
      }
      if (capturing_) {
        capturing_ = false;
        watchFn_(captured_);
      }
      return valueEnded();
    case St::literal:
      if (c != *literal_) return Step::invalid;
      if (*++literal_ == '\0') return valueEnded();
      return Step::more;
    case St::number:
      return numberByte(c);
    case St::end:
      break;
  }
  return Step::invalid;
}

JsonScanner::Step JsonScanner::finish() {
  if (st_ == St::number && stack_.empty() &&
      (num_ == Num::zero || num_ == Num::intDigits || num_ == Num::fracDigits || num_ == Num::expDigits)) {
    st_ = St::end;
    return Step::done;
  }
  return Step::invalid;
}

Status JsonValueReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  char tmp[4096];
  for (;;) {
    if (limits_.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits_.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(Error("i/o timeout", "timeout"));
      pollfd p = platform::pollEntry(fd_, POLLIN);
      int n = platform::pollSockets(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (n < 0 && platform::socketError() == EINTR) continue;
      if (n < 0) return fail(Error(systemError("read", platform::socketError()).message(), "read"));
      if (n == 0) continue;  // the deadline is checked again above
    }
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return fail(Error("EOF", "eof"));
    int e = platform::socketError();
    if (e == EINTR) continue;
    return fail(Error(systemError("read", e).message(), "read"));
  }
}

Result<std::string> JsonValueReader::next() {
  for (;;) {
    std::size_t end = std::string::npos;
    while (scan_ < buf_.size()) {
      char c = buf_[scan_];
      if (!scanner_.started() && isSpace(c)) {
        pos_ = ++scan_;  // whitespace between values is not part of either
        continue;
      }
      auto step = scanner_.feed(c);
      if (step == JsonScanner::Step::tooDeep) {
        return fail(Error(fmt::format("JSON input nested deeper than {} levels", kMaxJsonDepth), "depth"));
      }
      if (step == JsonScanner::Step::invalid) {
        auto u = static_cast<unsigned char>(c);
        return fail(Error(u >= 0x20 && u < 0x7f ? fmt::format("invalid character '{}' in JSON input", c)
                                                : fmt::format("invalid byte 0x{:02x} in JSON input", u),
                          "syntax"));
      }
      if (step == JsonScanner::Step::doneBefore) {
        end = scan_;
        break;
      }
      ++scan_;
      if (step == JsonScanner::Step::done) {
        end = scan_;
        break;
      }
      if (scan_ - pos_ > limits_.maxBytes) return fail(Error("message too large", "too_large"));
    }
    if (end == std::string::npos) {
      auto st = fill();
      if (st) continue;
      if (!st.error().is("eof")) return fail(st.error());
      if (!scanner_.started()) return fail(st.error());
      if (scanner_.finish() != JsonScanner::Step::done) return fail(Error("unexpected EOF", "eof"));
      end = scan_;
    }
    std::string text = buf_.substr(pos_, end - pos_);
    pos_ = scan_ = end;
    scanner_.reset();
    return text;
  }
}

}  // namespace vdft::ipc
