#include "cli/daemon_link.hpp"

#include "cli/daemon_control.hpp"

namespace vdft::cli {

std::optional<ipc::Client> daemonClient() {
  auto c = findDaemon();
  if (!c) return std::nullopt;
  return *c;
}

Result<std::optional<ipc::Client>> findDaemon() {
  auto c = ipc::Client::dial();
  if (!c) return std::optional<ipc::Client>();
  auto st = c->doRequest("ping");
  if (!st && st.error().is("not_responding")) return fail(st.error());
  if (!st) return std::optional<ipc::Client>();
  return std::optional<ipc::Client>(std::move(*c));
}

SessionMap runningSessionsMap() {
  SessionMap m;
  auto c = daemonClient();
  if (!c) return m;
  ipc::ListResult list;
  if (!c->doData("list", list)) return m;
  for (auto& s : list.sessions) m.emplace(s.id, s);
  return m;
}

}  // namespace vdft::cli

namespace vdft::cli {

void pokeDaemonReload() {
  // Starts the daemon when none runs, so it comes up with the new credentials.
  if (auto c = ensureDaemon()) (void)c->doRequest("reload");
}

void stopDaemonQuietly() {
  if (auto c = daemonClient()) (void)c->doRequest("shutdown");
}

}  // namespace vdft::cli
