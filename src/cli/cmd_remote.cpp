// The `remote` command: this device's local consent to remote control from the dashboard.
#include "api/authed_client.hpp"
#include "cli/account.hpp"
#include "cli/daemon_control.hpp"
#include "cli/handlers.hpp"
#include "config/credentials.hpp"
#include "config/identity.hpp"

namespace vdft::cli {

namespace {

// Consent is given only here, on the device; the daemon picks it up on reload.
Result<api::RemoteStatus> enableRemoteControlWith(api::Client& client) {
  // The daemon comes first. If it can't be brought up, no consent is sent, so the account isn't
  // enabled without a daemon to act on it.
  auto daemon = ensureDaemon();
  if (!daemon) return fail(Error::wrap("remote control was not enabled", daemon.error()));
  auto st = client.SetRemoteConsent(true);
  if (!st) return fail(st.error());
  // The reply decides, not the request: if it still says disabled, there is nothing to reload and
  // the caller prints that state.
  if (st->Enabled) {
    if (auto r = daemon->doRequest("reload"); !r)
      return fail(
          "remote control was enabled, but Veldrift could not refresh in the background; close and reopen Veldrift");
  }
  return st;
}

}  // namespace

Status runRemote(const Args& args) {
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub != "status" && sub != "enable" && sub != "disable")
    return fail("unknown remote subcommand: " + sub + " (try enable, disable, status)");
  auto creds = config::Load();
  if (!creds) return fail("not logged in - run 'vdft login' first");
  std::shared_ptr<api::Client> client = api::AuthedClient(*creds);
  explainWorkspaceCatalogError(*client);
  client->SetPlatform(config::PlatformInfo());
  client->SetAppVersion(Version());

  Result<api::RemoteStatus> st = fail("");
  if (sub == "status") {
    st = client->GetRemoteStatus();
    if (!st) return fail(st.error());
    if (!st->Available) {
      out() << "Remote control is not available for this account yet.\n";
      return {};
    }
  } else if (sub == "enable") {
    st = enableRemoteControlWith(*client);
  } else {
    st = client->SetRemoteConsent(false);
  }
  if (!st) return fail(st.error());
  out() << "Remote control is " << (st->Enabled ? "enabled" : "disabled") << " on this device.\n";
  return {};
}

}  // namespace vdft::cli
