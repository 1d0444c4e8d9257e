// The front end's half of the local IPC protocol: read "daemon.json", open one connection
// per request, prove the caller with the token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "ipc/records.hpp"
#include "ipc/timing.hpp"

namespace vdft::ipc {

class JsonValueReader;

using LineCallback = std::function<void(const std::string& line)>;

class Client {
 public:
  explicit Client(DaemonInfo info, Timing timing = {}) : info_(std::move(info)), timing_(timing) {}

  // Reads the info file in the configuration directory `dir`; fails with the file's error.
  static Result<Client> dial(const std::string& dir, Timing timing = {});
  // The same in the user's configuration directory.
  static Result<Client> dial();

  const DaemonInfo& info() const { return info_; }

  // One exchange; stream lines are skipped. The final response when it says ok; otherwise
  // an error carrying the daemon's text unchanged. A connection, read or decode failure is
  // an error too. No wait is unbounded: when the daemon stays silent for the response
  // time-out and then does not answer a ping either, the call fails with "the background
  // daemon is not responding" (coded "not_responding"); so does a request that outlasts
  // the answer limit.
  Result<Response> doRequest(std::string_view cmd) const { return exchange(cmd, {}); }
  template <class Args>
  Result<Response> doRequest(std::string_view cmd, const Args& args) const {
    return exchange(cmd, encodeRecord(args));
  }

  // doRequest, then `data` (when present) decoded into `out`.
  template <class Out>
  Status doData(std::string_view cmd, Out& out) const {
    return decodeData(exchange(cmd, {}), out);
  }
  template <class Args, class Out>
  Status doData(std::string_view cmd, const Args& args, Out& out) const {
    return decodeData(exchange(cmd, encodeRecord(args)), out);
  }

  // Hands every stream line to `onLine` until the final message. An error message ends the
  // call with its text; the stop signal (when given) closes the connection, and that, like
  // any read failure mid-stream, ends the call without error. A daemon that stops answering
  // pings during a quiet stream ends it with the "not_responding" error.
  template <class Args>
  Status stream(std::string_view cmd, const Args& args, const LineCallback& onLine, Signal* stop = nullptr) const {
    return streamRaw(cmd, encodeRecord(args), onLine, stop);
  }
  Status streamRaw(std::string_view cmd, const std::string& rawArgs, const LineCallback& onLine,
                   Signal* stop = nullptr) const;

  Result<Response> exchange(std::string_view cmd, const std::string& rawArgs) const;

 private:
  bool answersPing() const;
  Result<Response> readWithinLimits(JsonValueReader& reader, std::string_view cmd,
                                    std::optional<std::chrono::steady_clock::time_point> overall) const;

  template <class Out>
  static Status decodeData(Result<Response> r, Out& out) {
    if (!r) return fail(r.error());
    if (r->data.empty()) return {};
    return decodeRecord(r->data, out);
  }

  DaemonInfo info_;
  Timing timing_;
};

// Reads the info file and sends "ping": success when the daemon answered ok; otherwise the
// reason (no file, connection refused, "unauthorized", or "not_responding" when it accepted
// the connection but stayed silent for the response time-out).
Status ping(const std::string& dir, Timing timing = {});
Status ping();

}  // namespace vdft::ipc
