#include "cli/selectors.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/typed_number.hpp"

namespace vdft::cli {

std::optional<std::int64_t> rowIndex(std::string_view text) {
  auto n = typedNumber(trim(text));
  if (!n || n->value < 1) return std::nullopt;
  return n->value;
}

std::string noTunnelAtRow(std::string_view row, std::size_t count) {
  return fmt::format("no tunnel at #{} (you have {})", row, count);
}

std::vector<std::string> resolveRowSelectors(const std::vector<std::string>& selectors,
                                             const std::vector<api::Tunnel>& all) {
  std::vector<std::string> out;
  for (const auto& s : selectors) {
    auto row = rowIndex(s);
    if (row && static_cast<std::size_t>(*row) <= all.size()) out.push_back(all[static_cast<std::size_t>(*row - 1)].ID);
    else out.push_back(s);
  }
  return out;
}

std::vector<api::Tunnel> matchTunnels(const std::vector<api::Tunnel>& tunnels, const std::vector<std::string>& selectors) {
  std::vector<api::Tunnel> out;
  for (const auto& sel : selectors) {
    std::string lower = toLower(sel);
    for (const auto& t : tunnels) {
      if (startsWith(toLower(t.ID), lower) || equalFold(t.Name, sel)) out.push_back(t);
    }
  }
  return out;
}

std::string tunnelDisplayName(const api::Tunnel& t) {
  if (!t.Name.empty()) return t.Name;
  if (!t.Subdomain.empty()) return t.Subdomain;
  return t.ID;
}

Result<std::string> resolveRowToSession(std::int64_t row, const std::vector<api::Tunnel>& all,
                                        const std::vector<ipc::SessionInfo>& sessions) {
  if (row < 1 || static_cast<std::size_t>(row) > all.size())
    return fail(noTunnelAtRow(std::to_string(row), all.size()));
  const api::Tunnel& t = all[static_cast<std::size_t>(row - 1)];
  std::string id = toLower(t.ID);
  for (const auto& s : sessions) {
    if (startsWith(id, toLower(s.id))) return s.id;
  }
  return fail(fmt::format("'{}' (#{}) is not running — start it with 'vdft connect {}'", tunnelDisplayName(t), row, row));
}

std::string sessionLocalHost(const ipc::SessionInfo& s) {
  if (std::string p = trim(s.preferredLocalHost); !p.empty()) return p;
  std::string h = trim(s.localHost);
  std::string l = toLower(h);
  if (h.empty() || h == "127.0.0.1" || h == "::1" || l == "localhost") return "";
  return h;
}

}  // namespace vdft::cli
