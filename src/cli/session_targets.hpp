// Naming running sessions on the command line: row numbers of the tunnel list become the
// matching session's ID; IDs and labels match ignoring case.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/error.hpp"
#include "ipc/client.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

// A session matches a (resolved) selector by its ID or label, ignoring case.
bool sessionMatches(const ipc::SessionInfo& s, std::string_view selector);

// The full tunnel list (nullopt when there is no client or listing fails).
using TunnelLister = std::function<std::optional<std::vector<api::Tunnel>>()>;
// The saved account's tunnels through getClient; nullopt on any failure.
std::optional<std::vector<api::Tunnel>> listTunnelsQuietly();

// Row-number selectors become the IDs of the sessions of those tunnels; other selectors stay
// as written. Without a row number nothing is asked; when the tunnel list cannot be had the
// selectors are returned unchanged.
Result<std::vector<std::string>> resolveSessionSelectors(const ipc::Client& client,
                                                         const std::vector<std::string>& selectors,
                                                         const TunnelLister& lister = {});

// The error of a failed request, saying plainly when the daemon itself has gone away, and
// "the background daemon is not responding" when it still holds its port but does not answer
// (`ping` unset: ipc::ping).
Error daemonRequestError(const Error& e);
Error daemonRequestError(const Error& e, const std::function<Status()>& ping);

}  // namespace vdft::cli
