// The daemon's half of the local IPC protocol: a loopback TCP listener, one request per
// connection, each connection served on a thread of its own. Any local process can connect,
// so a request must arrive whole within a time limit, stays small until its token has been
// seen, and is dropped at its first byte that is not JSON; the number of connections served
// at once is capped.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "ipc/records.hpp"
#include "ipc/timing.hpp"
#include "ipc/wire.hpp"

namespace vdft::ipc {

// Writes one stream line to the client; fails once the client is gone.
using SendLine = std::function<Status(std::string_view line)>;

// The daemon's function for one request. `clientGone` fires when the client closes its side
// (or sends anything more). It is called concurrently from many connections. A returned
// error becomes a response carrying only its text; otherwise the response is sent with `ok`
// forced to true.
using Handler = std::function<Result<Response>(const Request& req, const SendLine& sendLine, Signal& clientGone)>;

class Server {
 public:
  // Binds 127.0.0.1:0, draws the token and writes "daemon.json" into `dir`; when the file
  // cannot be written the listener is closed and the error returned.
  static Result<std::unique_ptr<Server>> create(const std::string& dir, const std::string& version, Handler handler,
                                                Timing timing = {}, Limits limits = {});
  // The same in the user's configuration directory.
  static Result<std::unique_ptr<Server>> create(const std::string& version, Handler handler);

  // Closes the listener (removing the info file if still ours) and waits for the connection
  // threads after cutting their sockets.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until the listener fails or is closed; returns that error.
  Status serve();
  // Closes the listener and removes the info file unless another daemon has written its
  // own meanwhile. Safe to call more than once and from any thread.
  void close();

  const DaemonInfo& info() const { return info_; }

 private:
  struct Conn;
  Server(std::string dir, DaemonInfo info, Fd listener, Handler handler, Timing timing, Limits limits);
  void handleConn(const std::shared_ptr<Conn>& conn);
  void serveConn(const std::shared_ptr<Conn>& conn);
  // Joins finished connections; when the table is full, cuts the oldest connection still
  // sending its request. False when there is no room for one more.
  bool makeRoom();

  std::string dir_;
  DaemonInfo info_;
  Fd listener_;
  Handler handler_;
  Timing timing_;
  Limits limits_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;

  std::mutex connsMu_;
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace vdft::ipc
