// The API client every authenticated call uses, built from the saved credentials: it settles
// the workspace (asking the service once and recording the answer in credentials.json) and
// persists refreshed tokens — but only into the same login's file, never recreating one that
// a logout removed.
#pragma once

#include <memory>

#include "api/client.hpp"
#include "config/credentials.hpp"

namespace vdft::api {

// Never fails itself; a workspace-resolution failure is stored as the client's InitError,
// which every request then returns. `options` lets tests shorten time limits.
std::shared_ptr<Client> AuthedClient(const config::Credentials& c, ClientOptions options = {});

}  // namespace vdft::api
