#include "ipc/client.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "ipc/info.hpp"
#include "ipc/wire.hpp"
#include "platform/socket_os.hpp"

namespace vdft::ipc {

namespace {

Result<Fd> openAndSend(const DaemonInfo& info, std::string_view cmd, const std::string& rawArgs,
                       const Timing& timing) {
  auto fd = dialAddr(info.addr, timing.connectTimeout);
  if (!fd) return fail(fd.error());
  Request req{std::string(cmd), info.token, rawArgs};
  std::string line = jsonCompact(toJson(req));
  line.push_back('\n');
  if (auto st = writeAll(fd->get(), line); !st) return fail(st.error());
  return fd;
}

Error notResponding() { return Error("the background daemon is not responding", "not_responding"); }

Result<Response> readResponse(JsonValueReader& reader) {
  auto text = reader.next();
  if (!text) return fail(text.error());
  Json j;
  if (auto st = decodeRaw(*text, j); !st) return fail(st.error());
  Response r;
  if (auto st = fromJson(j, r); !st) return fail(st.error());
  return r;
}

}  // namespace

Result<Client> Client::dial(const std::string& dir, Timing timing) {
  auto info = readInfo(dir);
  if (!info) return fail(info.error());
  return Client(std::move(*info), timing);
}

bool Client::answersPing() const {
  Timing half = timing_;
  half.responseTimeout = timing_.responseTimeout / 2;
  auto r = Client(info_, half).exchange("ping", {});
  return r.has_value() || !r.error().is("not_responding");
}

Result<Response> Client::readWithinLimits(JsonValueReader& reader, std::string_view cmd,
                                          std::optional<std::chrono::steady_clock::time_point> overall) const {
  // A ping waits the whole response time-out; anything else waits half of it and then
  // spends the other half on a ping, so a silent daemon is reported after one time-out too.
  const auto quiet = cmd == "ping" ? timing_.responseTimeout : timing_.responseTimeout / 2;
  for (;;) {
    auto wait = std::chrono::steady_clock::now() + quiet;
    reader.limits().deadline = overall ? std::min(wait, *overall) : wait;
    auto r = readResponse(reader);
    if (r || !r.error().is("timeout")) return r;
    // Silence: a daemon that is busy with a long request still answers a ping at once; a
    // frozen or hung one does not, and waiting on would hang the command with it.
    if (cmd == "ping" || (overall && std::chrono::steady_clock::now() >= *overall) || !answersPing())
      return fail(notResponding());
  }
}

Result<Response> Client::exchange(std::string_view cmd, const std::string& rawArgs) const {
  auto fd = openAndSend(info_, cmd, rawArgs, timing_);
  if (!fd) return fail(fd.error());
  JsonValueReader reader(fd->get());
  auto overall = std::chrono::steady_clock::now() + timing_.answerLimit;
  for (;;) {
    auto r = readWithinLimits(reader, cmd, overall);
    if (!r) return fail(r.error());
    if (r->stream) continue;
    if (!r->ok) return fail(Error(r->error));
    return r;
  }
}

Status Client::streamRaw(std::string_view cmd, const std::string& rawArgs, const LineCallback& onLine,
                         Signal* stop) const {
  auto fd = openAndSend(info_, cmd, rawArgs, timing_);
  if (!fd) return fail(fd.error());

  // The stop signal cuts the connection, which ends the read loop below; the descriptor is
  // freed only after the callback can no longer run.
  struct Cut {
    std::mutex mu;
    int fd = -1;
  };
  auto cut = std::make_shared<Cut>();
  cut->fd = fd->get();
  std::uint64_t sub = 0;
  if (stop != nullptr) {
    sub = stop->subscribe([cut] {
      std::lock_guard lock(cut->mu);
      if (cut->fd >= 0) ::shutdown(cut->fd, SHUT_RDWR);
    });
  }
  auto finish = [&] {
    if (stop != nullptr) stop->unsubscribe(sub);
    std::lock_guard lock(cut->mu);
    cut->fd = -1;
  };

  JsonValueReader reader(fd->get());
  for (;;) {
    // A follow may be quiet for hours; it only ends early when the daemon stops answering.
    auto r = readWithinLimits(reader, cmd, std::nullopt);
    if (!r && r.error().is("not_responding")) {
      finish();
      return fail(r.error());
    }
    if (!r) break;  // closed by the stop signal or by the daemon: the stream is over
    if (!r->ok && !r->error.empty()) {
      finish();
      return fail(Error(r->error));
    }
    if (!r->stream) break;
    onLine(r->line);
  }
  finish();
  return {};
}

Result<Client> Client::dial() { return dial(config::Dir()); }

Status ping() { return ping(config::Dir()); }

Status ping(const std::string& dir, Timing timing) {
  auto client = Client::dial(dir, timing);
  if (!client) return fail(client.error());
  auto r = client->doRequest("ping");
  if (!r) return fail(r.error());
  return {};
}

}  // namespace vdft::ipc
