// One tunnel of the user's account brought up on this device: a runner per connection, the
// local dialer they share, the session's log history and, for leased tunnels, its lease.
//
// Identity fields are written once while the session is built (before anyone else sees it);
// the lease lives in its holder, whose lock is innermost (never held across a service call).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.hpp"
#include "base/error.hpp"
#include "daemon/lease.hpp"
#include "daemon/log_buffer.hpp"
#include "daemon/session_runners.hpp"
#include "ipc/records.hpp"

namespace vdft::api {
class Client;
}
namespace vdft::tunnel {
class LocalDialer;
}

namespace vdft::daemon {

class NetherRuntime;

using SysClock = std::chrono::system_clock;

// The session's key: the first 8 bytes of the tunnel ID (ipc/records.hpp).
using ipc::sessionID;
// "http", "tcp", "udp" members of a protocol set joined by "+" ("tcp" for none).
std::string displayProtocols(const api::Tunnel& t);
// "" (not probed) for a port below 1 or UDP; otherwise "ok" or "down" from a TCP probe.
std::string probeLocalPort(const std::shared_ptr<tunnel::LocalDialer>& dialer, int port, std::string_view proto);

class Session {
 public:
  std::string id;
  std::string tunnelID;
  std::string name;
  std::string label;
  std::string protocol;
  std::string healthProto;
  int localPort = 0;
  int remotePort = 0;
  std::string address;
  SysClock::time_point startedAt{};
  std::shared_ptr<tunnel::LocalDialer> dialer;
  std::string localHostOverride;
  std::int64_t configEpoch = 0;
  std::int64_t baseReconnects = 0;
  std::int64_t baseBytesIn = 0;
  std::int64_t baseBytesOut = 0;
  tunnel::DropCounts baseUdpDrops{};  // by reason, carried over from replaced sessions
  std::vector<std::shared_ptr<ConnectionRunner>> runners;
  std::shared_ptr<LogBuffer> logs;
  api::Tunnel source;
  std::shared_ptr<api::Client> apiClient;
  // NetherNet tunnels: the adapter in front of the Bedrock server, and the once-guard of
  // giving this session's share back (reached from stop, a failed start and the task that
  // watches the runners end).
  std::shared_ptr<NetherRuntime> nether;
  std::shared_ptr<std::once_flag> netherRelease = std::make_shared<std::once_flag>();
  // What each runner was made from, and by what: a NetherNet start re-makes the runners in
  // front of its adapter.
  std::vector<RunnerParams> runnerParams;
  RunnerFactory runnerFactory;
  // The runtime lease (empty for tunnels without one). Shared with the session's leased
  // resolver, so a reconnect renews through the same holder and uses its current token.
  std::shared_ptr<LeaseHolder> lease = std::make_shared<LeaseHolder>();
  // Requested by a `stop` of the tunnel while this session is starting (or being built by a
  // reload), and by the daemon's shutdown: the start gives up its name lookups and its
  // runners' connects at once instead of holding the stop.
  std::stop_token abandon;
  // Requested by a stop of the session: ends the early lookup of its local host.
  std::stop_source warmupStop;
  // Why the tunnel record could not be split into connections (a port out of range); the
  // session then has no runners and `start` fails with it.
  std::optional<Error> planError;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Gives back a NetherNet share that no stop gave back.
  ~Session();

  // Starts the runners in order; fails only when none started (the last error) or the record
  // could not be split into connections (`planError`). A NetherNet
  // session prepares its adapter first and fails at its first runner that fails.
  Status start();
  // Stops every runner, waits for each to end, then gives back the NetherNet share.
  void stopTransports();
  // stopTransports, the "stopped" line, then the lease goes back to the service.
  void stop();

  // "reconnecting", "connecting", "live" or "lost".
  std::string state() const;
  bool active() const;
  std::int64_t reconnects() const;
  std::pair<std::int64_t, std::int64_t> bytes() const;
  std::int64_t udpDropped() const;
  tunnel::DropCounts udpDrops() const;
  std::int64_t tcpConnections() const;
  std::int64_t udpFlows() const;
  ipc::SessionInfo info(bool probe) const;
  bool matches(std::string_view selector) const;
  bool matchesLocalHost(std::string_view host) const;

  // Runtime lease.
  void attachLease(std::shared_ptr<api::Client> client, const api::RuntimeLease& lease);
  void detachLease();
  void releaseLease();
  LeaseIdentity leaseIdentity() const;
  // Renews the lease when it expires within `window` (an unknown expiry counts as due);
  // returns the renewal's error (lease.cpp).
  Status renewLeaseIfNeeded(SysClock::time_point now, std::chrono::milliseconds window);
  // A lease is held, its expiry is known and `now` is not before it.
  bool leaseExpired(SysClock::time_point now) const;
};

struct SessionParams {
  ReconnectPolicy policy;
  EndpointResolver resolver;
  std::string host;  // the chosen local host; "" = the tunnel's own
  api::Tunnel tunnel;
  bool container = false;  // mirror session lines to the process log
  RunnerFactory runners;
  std::shared_ptr<LeaseHolder> lease{};  // the holder the resolver renews through; unset: a new one
  std::stop_token abandon{};             // Session::abandon
  tunnel::LookupFn localLookup{};        // the dialer's name lookup; empty: the system's
};

std::shared_ptr<Session> newSession(SessionParams p);

}  // namespace vdft::daemon
