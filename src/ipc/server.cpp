#include "ipc/server.hpp"

#include <cerrno>

#include "platform/socket_os.hpp"

#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "ipc/info.hpp"

namespace vdft::ipc {

namespace {
#ifdef _WIN32
// Winsock has no accept4, and shutting a listener down does not wake a blocked accept: wait in
// short rounds so that close() is noticed.
int acceptConn(int listener, const std::atomic<bool>& closed) {
  for (;;) {
    pollfd p{static_cast<SOCKET>(listener), POLLRDNORM, 0};
    int n = platform::pollSockets(&p, 1, 200);
    if (closed) return -1;
    if (n == 0) continue;
    if (n < 0) return -1;
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(s);
  }
}
#else
int acceptConn(int listener, const std::atomic<bool>&) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
#endif
}  // namespace

struct Server::Conn {
  std::mutex mu;  // guards closing `fd` against `cut` from another thread
  Fd fd;
  bool closed = false;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::atomic<bool> requestRead{false};  // its request has arrived whole
  // Its answer is about to be written: the slot is given back before the client can read
  // it, so a client's next request never finds its own previous one holding a slot.
  std::atomic<bool> answered{false};
  bool evicted = false;                  // cut to make room (guarded by connsMu_)

  // Ends the connection's blocking reads and writes without freeing the descriptor.
  void cut() {
    std::lock_guard lock(mu);
    // Once `fd` is freed its number may belong to another file, so `closed` has to be tested under
    // the lock.
    if (!closed) ::shutdown(fd.get(), SHUT_RDWR);
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    fd.reset();
  }
};

namespace {

// Compact JSON escapes line feeds inside strings, so the one added here marks the end of the
// message.
std::string frame(const Response& r) {
  std::string out = jsonCompact(toJson(r));
  out.push_back('\n');
  return out;
}

bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Result<Request> decodeRequest(JsonValueReader& reader) {
  auto text = reader.next();  // fails at once on a byte that is not JSON
  if (!text) return fail(text.error());
  Json j;
  if (auto st = decodeRaw(*text, j); !st) return fail(st.error());
  Request req;
  if (auto st = fromJson(j, req); !st) return fail(st.error());
  return req;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::create(const std::string& dir, const std::string& version, Handler handler,
                                               Timing timing, Limits limits) {
  auto listener = listenLoopback();
  if (!listener) return fail(listener.error());
  auto addr = localAddress(listener->get());
  if (!addr) return fail(addr.error());
  auto token = randomToken();
  if (!token) return fail(token.error());
  DaemonInfo info{"tcp", *addr, *token, platform::currentProcessId(), version};
  if (auto st = writeInfo(dir, info); !st) return fail(st.error());  // the listener closes with it
  return std::unique_ptr<Server>(new Server(dir, std::move(info), std::move(*listener), std::move(handler), timing,
                                            limits));
}

Result<std::unique_ptr<Server>> Server::create(const std::string& version, Handler handler) {
  return create(config::Dir(), version, std::move(handler));
}

Server::Server(std::string dir, DaemonInfo info, Fd listener, Handler handler, Timing timing, Limits limits)
    : dir_(std::move(dir)), info_(std::move(info)), listener_(std::move(listener)), handler_(std::move(handler)),
      timing_(timing), limits_(limits) {}

// Doesn't wait for serve, so serve must have returned before the server is destroyed.
Server::~Server() {
  close();
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(connsMu_);
    conns.swap(conns_);
  }
  // Every socket is cut before the first join, so that connections wind down together.
  for (auto& c : conns) c->cut();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::close() {
  std::lock_guard lock(closeMu_);
  // The flag is set before the shutdown, so the woken accept in serve sees a deliberate close.
  if (!closed_.exchange(true)) {
    // Wakes a blocked accept; the descriptor itself is freed with the server so that a
    // concurrent accept never sees it reused.
    ::shutdown(listener_.get(), SHUT_RDWR);
  }
  removeInfoIfOwned(dir_, info_.token);
}

Status Server::serve() {
  for (;;) {
    int c = acceptConn(listener_.get(), closed_);
    if (c < 0) {
      int err = platform::socketError();
      if (closed_) return fail(fmt::format("accept tcp {}: use of closed network connection", info_.addr));
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(timing_.acceptRetryPause);
        continue;
      }
      return fail(systemError(fmt::format("accept tcp {}", info_.addr), err));
    }
    if (closed_) {
      platform::closeSocket(c);
      return fail(fmt::format("accept tcp {}: use of closed network connection", info_.addr));
    }
    if (!makeRoom()) {
      platform::closeSocket(c);  // every slot holds a served request (followers, say): refuse this one
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = Fd(c);
    std::lock_guard lock(connsMu_);
    conns_.push_back(conn);
    try {
      conn->thread = std::thread([this, conn] { handleConn(conn); });
    } catch (const std::system_error&) {
      // No thread to be had: this connection is closed unanswered, the server goes on.
      conns_.pop_back();
      conn->close();
    }
  }
}

bool Server::makeRoom() {
  std::list<std::shared_ptr<Conn>> done;
  bool room = false;
  {
    std::lock_guard lock(connsMu_);
    std::size_t live = 0;
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        if (!(*it)->evicted && !(*it)->answered) ++live;
        ++it;
      }
    }
    room = live < limits_.maxConnections;
    if (!room) {
      // The list is in accept order: the first one still reading is the oldest.
      for (auto& c : conns_) {
        if (!c->evicted && !c->finished && !c->requestRead) {
          c->evicted = true;
          c->cut();
          room = true;
          break;
        }
      }
    }
  }
  for (auto& c : done) c->thread.join();
  return room;
}

void Server::handleConn(const std::shared_ptr<Conn>& conn) {
  try {
    serveConn(conn);
  } catch (...) {
    // Out of memory and the like while serving one connection end that connection only:
    // an exception leaving this thread would end the daemon and every tunnel with it.
  }
  conn->requestRead = true;
  conn->answered = true;
  conn->close();
  conn->finished = true;
}

void Server::serveConn(const std::shared_ptr<Conn>& conn) {
  const int fd = conn->fd.get();
  JsonValueReader reader(fd);
  reader.limits().deadline = std::chrono::steady_clock::now() + timing_.requestTimeout;
  reader.limits().maxBytes = limits_.maxUnauthenticatedRequest;
  // The token comes before the arguments; once it matches, a longer request is allowed.
  reader.scanner().watchMember("token", [this, &reader](std::string_view token) {
    if (tokenEquals(token, info_.token)) reader.limits().maxBytes = limits_.maxRequest;
  });
  auto req = decodeRequest(reader);
  conn->requestRead = true;
  if (!req) {
    // Malformed or cut short: close without an answer.
    conn->answered = true;
  } else if (!tokenEquals(req->token, info_.token)) {
    Response r;
    r.error = "unauthorized";
    conn->answered = true;
    (void)writeAll(fd, frame(r));
  } else {
    Signal gone;
    std::thread watcher;
    // Whatever ends this request, the watcher's read is ended and the watcher joined.
    struct JoinWatcher {
      int fd;
      std::thread& t;
      ~JoinWatcher() {
        if (!t.joinable()) return;
        ::shutdown(fd, SHUT_RDWR);
        t.join();
      }
    } joinWatcher{fd, watcher};
    std::string_view pending = reader.pending();
    if (!onlySpace(pending)) {
      gone.fire();  // the client already sent more than its one request
    } else {
      // The line feed that ends the request may still be on its way; it is not "anything".
      bool allowNewline = pending.empty();
      watcher = std::thread([fd, allowNewline, &gone] {
        bool skipNewline = allowNewline;
        for (;;) {
          char b;
          ssize_t n = ::recv(fd, &b, 1, 0);
          if (n < 0 && platform::socketError() == EINTR) continue;
          if (n == 1 && skipNewline && b == '\n') {
            skipNewline = false;
            continue;
          }
          break;
        }
        gone.fire();
      });
    }

    std::mutex writeMu;
    SendLine sendLine = [fd, &writeMu](std::string_view line) -> Status {
      Response r;
      r.ok = true;
      r.stream = true;
      r.line = std::string(line);
      std::lock_guard lock(writeMu);
      return writeAll(fd, frame(r));
    };

    Result<Response> result = fail("internal error");
    try {
      result = handler_(*req, sendLine, gone);
    } catch (const std::exception& e) {
      result = fail(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      result = fail("internal error");
    }
    Response final;
    if (!result) {
      final.error = result.error().message();
    } else {
      final = std::move(*result);
      final.ok = true;
      final.stream = false;
      if (!final.data.empty() && !parseJson(final.data)) {
        final = Response{};
        final.error = "invalid response data";
      }
    }
    conn->answered = true;
    {
      std::lock_guard lock(writeMu);
      (void)writeAll(fd, frame(final));
    }
    ::shutdown(fd, SHUT_RDWR);  // ends the watcher's read
    if (watcher.joinable()) watcher.join();
  }
}

}  // namespace vdft::ipc
