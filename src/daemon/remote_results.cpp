// "remote_results.json": the outcome of every remote command, stored before it is
// acknowledged, so that a command seen again (re-delivered, or after a crash) is answered
// from here instead of being run twice.
#include <algorithm>
#include <cstdint>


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

// Compared without subtracting the stored time: one near the 64-bit minimum would overflow.
bool fresh(const RememberedResult& r, std::int64_t now) { return r.at >= now - kRememberedResultTTL.count(); }

}  // namespace

bool isTerminalRemoteStatus(std::string_view status) {
  return status == "failed" || status == "expired" || status == "canceled" || status == "succeeded";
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

void flushRememberedResults(api::Client& client, const RemoteContext& ctx, int limit, const std::string& awaiting) {
  auto results = loadRememberedResults(ctx.dir);
  const std::int64_t now = unixSeconds(ctx.clock());
  int attempts = 0;
  for (const auto& [id, r] : results) {
    if (r.acknowledged || !fresh(r, now) || id == awaiting) continue;
    if (limit > 0 && attempts >= limit) break;
    ++attempts;
    (void)ackRememberedResult(client, ctx, id, r);
  }
}

}  // namespace vdft::daemon
