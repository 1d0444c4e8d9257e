// "remote_results.json": the outcome of every remote command, stored before it is
// acknowledged, so that a command seen again (re-delivered, or after a crash) is answered
// from here instead of being run twice.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/remote_command.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "daemon/remote.hpp"

namespace vdft::daemon {

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool fresh(const RememberedResult& r, std::int64_t now) { return now - r.at <= kRememberedResultTTL.count(); }

std::optional<RememberedResults> decode(const std::string& text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (root.is_null()) return RememberedResults{};
  if (!root.is_object()) return std::nullopt;
  RememberedResults out;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const Json& e = it.value();
    if (e.is_null()) {
      out[it.key()] = RememberedResult{};
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    RememberedResult r;
    if (auto v = e.find("at"); v != e.end() && !v->is_null()) {
      if (!v->is_number_integer()) return std::nullopt;
      r.at = v->get<std::int64_t>();
    }
    if (auto v = e.find("status"); v != e.end() && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      r.status = v->get<std::string>();
    }
    if (auto v = e.find("result"); v != e.end() && !v->is_null()) {
      if (!v->is_object()) return std::nullopt;
      r.result = *v;
    }
    if (auto v = e.find("acknowledged"); v != e.end() && !v->is_null()) {
      if (!v->is_boolean()) return std::nullopt;
      r.acknowledged = v->get<bool>();
    }
    out[it.key()] = std::move(r);
  }
  return out;
}

std::string encode(const RememberedResults& results) {
  OrderedJson root = OrderedJson::object();
  for (const auto& [id, r] : results) {
    OrderedJson e;
    e["at"] = r.at;
    e["status"] = r.status;
    e["result"] = OrderedJson::parse(r.result.is_object() ? r.result.dump(-1, ' ', false, Json::error_handler_t::replace)
                                                          : std::string("{}"));
    e["acknowledged"] = r.acknowledged;
    root[id] = std::move(e);
  }
  return root.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Status writeAndSync(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + path, errno));
  auto bad = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    return fail(systemError(what + " " + path, saved));
  };
  if (::fchmod(fd, 0600) != 0) return bad("chmod");
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bad("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return bad("sync");
  if (::close(fd) != 0) return fail(systemError("close " + path, errno));
  return {};
}

}  // namespace

std::string remoteResultsPath(const std::string& dir) { return joinPath(dir, "remote_results.json"); }

bool isTerminalRemoteStatus(std::string_view status) {
  return status == "failed" || status == "expired" || status == "canceled" || status == "succeeded";
}

RememberedResults loadRememberedResults(const std::string& dir) {
  const std::string path = remoteResultsPath(dir);
  auto text = readFile(path);
  if (!text) text = readFile(path + ".bak");
  if (!text) return {};
  return decode(*text).value_or(RememberedResults{});
}

Status writeRememberedResults(const std::string& dir, const RememberedResults& results) {
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  const std::string path = remoteResultsPath(dir);
  const std::string tmp = path + ".tmp", bak = path + ".bak";
  std::string data;
  try {
    data = encode(results);
  } catch (const std::exception& e) {
    return fail(std::string("encode remote results: ") + e.what());
  }
  if (auto st = writeAndSync(tmp, data); !st) {
    (void)::unlink(tmp.c_str());
    return st;
  }
  (void)::unlink(bak.c_str());
  bool hadFile = fileExists(path);
  if (hadFile && ::rename(path.c_str(), bak.c_str()) != 0) {
    auto err = fail(systemError("rename " + path, errno));
    (void)::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = fail(systemError("rename " + tmp, errno));
    if (hadFile) (void)::rename(bak.c_str(), path.c_str());
    return err;
  }
  (void)::unlink(bak.c_str());
  return {};
}

Status rememberResult(const RemoteContext& ctx, const std::string& id, const std::string& status,
                      const Json& result) {
  auto results = loadRememberedResults(ctx.dir);
  const std::int64_t now = unixSeconds(ctx.clock());
  std::erase_if(results, [&](const auto& kv) { return !fresh(kv.second, now); });
  RememberedResult r;
  r.at = now;
  r.status = status;
  r.result = result.is_object() ? result : Json::object();
  results[id] = std::move(r);
  if (results.size() > kRememberedResultLimit) {
    std::vector<std::pair<std::int64_t, std::string>> order;
    order.reserve(results.size());
    for (const auto& [k, v] : results) order.emplace_back(k == id ? INT64_MAX : v.at, k);
    std::sort(order.begin(), order.end(), std::greater<>());
    for (std::size_t i = kRememberedResultLimit; i < order.size(); ++i) results.erase(order[i].second);
  }
  return writeRememberedResults(ctx.dir, results);
}

std::optional<RememberedResult> rememberedResult(const RemoteContext& ctx, const std::string& id) {
  auto results = loadRememberedResults(ctx.dir);
  auto it = results.find(id);
  if (it == results.end() || !fresh(it->second, unixSeconds(ctx.clock()))) return std::nullopt;
  return it->second;
}

Status markRememberedResultAcknowledged(const RemoteContext& ctx, const std::string& id) {
  auto results = loadRememberedResults(ctx.dir);
  auto it = results.find(id);
  if (it == results.end()) return {};
  it->second.acknowledged = true;
  return writeRememberedResults(ctx.dir, results);
}

bool ackRememberedResult(api::Client& client, const RemoteContext& ctx, const std::string& id,
                         const RememberedResult& entry) {
  auto acked = client.AckRemoteCommand(id, entry.status, entry.result);
  if (!acked || !isTerminalRemoteStatus(acked->Status)) return false;
  if (auto st = markRememberedResultAcknowledged(ctx, id); !st) {
    logf("remote command {}: could not store the acknowledgement: {}", id, st.error().message());
  }
  return true;
}

void flushRememberedResults(api::Client& client, const RemoteContext& ctx, int limit) {
  auto results = loadRememberedResults(ctx.dir);
  const std::int64_t now = unixSeconds(ctx.clock());
  int attempts = 0;
  for (const auto& [id, r] : results) {
    if (r.acknowledged || !fresh(r, now)) continue;
    if (limit > 0 && attempts >= limit) break;
    ++attempts;
    (void)ackRememberedResult(client, ctx, id, r);
  }
}

}  // namespace vdft::daemon
