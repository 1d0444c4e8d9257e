#include "cli/session_targets.hpp"

#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/selectors.hpp"
#include "cli/typed_number.hpp"

namespace vdft::cli {

bool sessionMatches(const ipc::SessionInfo& s, std::string_view selector) {
  return equalFold(s.id, selector) || equalFold(s.label, selector);
}

std::optional<std::vector<api::Tunnel>> listTunnelsQuietly() {
  auto client = getClient();
  if (!client) return std::nullopt;
  auto list = (*client)->ListTunnels();
  if (!list) return std::nullopt;
  return list->Tunnels;
}

Result<std::vector<std::string>> resolveSessionSelectors(const ipc::Client& client,
                                                         const std::vector<std::string>& selectors,
                                                         const TunnelLister& lister) {
  bool anyRow = false;
  for (const auto& s : selectors) anyRow = anyRow || rowIndex(s).has_value();
  if (!anyRow) return selectors;
  auto tunnels = lister ? lister() : listTunnelsQuietly();
  if (!tunnels) return selectors;
  ipc::ListResult list;
  (void)client.doData("list", list);  // a failure leaves no sessions: rows then say "not running"
  std::vector<std::string> out;
  for (const auto& s : selectors) {
    auto row = rowIndex(s);
    if (!row) {
      out.push_back(s);
      continue;
    }
    if (!typedNumber(trim(s))->exact) {  // beyond 64 bits: named as typed, not as the limit
      std::string typed = trim(s);
      if (typed.front() == '+') typed.erase(0, 1);
      return fail(noTunnelAtRow(typed, tunnels->size()));
    }
    auto id = resolveRowToSession(*row, *tunnels, list.sessions);
    if (!id) return fail(id.error());
    out.push_back(*id);
  }
  return out;
}

Error daemonRequestError(const Error& e) { return daemonRequestError(e, [] { return ipc::ping(); }); }

Error daemonRequestError(const Error& e, const std::function<Status()>& ping) {
  // A daemon that holds its connections without answering has not gone away: what it still
  // runs is unknown, which is not the same as nothing.
  if (e.is("not_responding")) return e;
  auto alive = ping();
  if (alive) return e;
  if (alive.error().is("not_responding")) return alive.error();
  return Error::wrap("the background daemon stopped before answering", e);
}

}  // namespace vdft::cli
