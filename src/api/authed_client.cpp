#include "api/authed_client.hpp"

#include <algorithm>

#include "base/file.hpp"
#include "base/format.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"

namespace vdft::api {

namespace {

// Resolves the workspace for `c` (whose WorkspaceID is empty); returns the error to keep as
// the client's InitError, if any. On success c.WorkspaceID holds the chosen key.
std::optional<Error> resolveWorkspace(Client& client, config::Credentials& c) {
  auto list = client.ListWorkspaces();
  if (!list) return Error::wrap("resolve workspace", list.error());
  std::string key = list->CurrentWorkspace.empty() ? "personal" : list->CurrentWorkspace;
  bool listed = std::any_of(list->Workspaces.begin(), list->Workspaces.end(),
                            [&](const Workspace& w) { return w.Key == key; });
  if (!listed) return Error("current workspace " + goQuote(key) + " is missing from the workspace catalog");
  std::string chosen;
  auto updated = config::UpdateIfSameLogin(c, [&](config::Credentials& file) {
    if (!file.WorkspaceID.empty()) {  // another process chose meanwhile
      chosen = file.WorkspaceID;
      return false;
    }
    file.WorkspaceID = key;
    chosen = key;
    return true;
  });
  if (!updated) return Error::wrap("save workspace selection", updated.error());
  if (!updated->has_value()) return Error("account changed while resolving workspace");
  c.WorkspaceID = chosen;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Client> AuthedClient(const config::Credentials& creds, ClientOptions options) {
  auto client = Client::New(config::APIBase(), config::APISecondary(), creds.Token, std::move(options));
  client->SetRefreshToken(creds.RefreshToken);
  client->SetDeviceID(creds.DeviceID);
  // The client owns its copy of the credentials; refreshes on this client are serialised,
  // so the callback never runs twice at once.
  auto owned = std::make_shared<config::Credentials>(creds);
  client->SetOnTokenRefresh([owned](const std::string& token, const std::string& refresh) -> Status {
    owned->Token = token;
    if (!refresh.empty()) owned->RefreshToken = refresh;
    auto saved = config::UpdateIfSameLogin(*owned, [&](config::Credentials& file) {
      file.Token = token;
      if (!refresh.empty()) file.RefreshToken = refresh;
      return true;
    });
    if (!saved) return fail(saved.error());
    return {};  // gone or another login: nothing written
  });
  // Tokens another process refreshed for the same login are picked up before this client
  // spends its own refresh token; refreshes of all processes take turns under the lock.
  config::Credentials login = creds;
  client->SetTokenStore(api::TokenStore{
      .load = [login]() -> std::optional<StoredTokens> {
        auto file = config::Load();
        if (!file || !config::SameLogin(*file, login)) return std::nullopt;
        return StoredTokens{file->Token, file->RefreshToken};
      },
      .lock = []() -> std::shared_ptr<void> {
        // Nothing to share with once the login is gone (and no lock file to create for it).
        if (!fileExists(config::CredentialsPath())) return nullptr;
        return std::make_shared<config::CredentialsLock>();
      },
      .tryLock = []() -> std::optional<std::shared_ptr<void>> {
        if (!fileExists(config::CredentialsPath())) return std::shared_ptr<void>();
        auto lock = std::make_shared<config::CredentialsLock>(std::chrono::milliseconds(0));
        if (!lock->held()) return std::nullopt;
        return lock;
      },
  });
  if (owned->WorkspaceID.empty()) {
    if (auto err = resolveWorkspace(*client, *owned)) client->SetInitError(*err);
  }
  client->SetWorkspaceID(owned->WorkspaceID);
  return client;
}

}  // namespace vdft::api
