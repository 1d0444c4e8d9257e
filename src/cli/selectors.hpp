// How users name tunnels and sessions on the command line: row numbers of the tunnel list,
// ID prefixes, names and labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "base/error.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

// A row number (1-based) of the full tunnel list, when `text` is one. A number beyond the
// 64-bit range is the largest row: no list has it.
std::optional<std::int64_t> rowIndex(std::string_view text);
// "no tunnel at #<row> (you have <count>)".
std::string noTunnelAtRow(std::string_view row, std::size_t count);
// Row numbers within the list become tunnel IDs; everything else stays as written.
std::vector<std::string> resolveRowSelectors(const std::vector<std::string>& selectors,
                                             const std::vector<api::Tunnel>& all);
// Every tunnel whose ID starts with a selector or whose name equals it (ignoring case), per
// selector in order; repeats stay.
std::vector<api::Tunnel> matchTunnels(const std::vector<api::Tunnel>& tunnels, const std::vector<std::string>& selectors);
// The running session of the tunnel at `row`.
Result<std::string> resolveRowToSession(std::int64_t row, const std::vector<api::Tunnel>& all,
                                        const std::vector<ipc::SessionInfo>& sessions);
// The host a session should be started again with ("" = the default).
std::string sessionLocalHost(const ipc::SessionInfo& s);
// Name, else subdomain, else ID.
std::string tunnelDisplayName(const api::Tunnel& t);

}  // namespace vdft::cli
