// How a service tunnel splits into connections (one per transport of its main port and of
// each extra port), and the resolvers a runner consults before every reconnect so that a
// tunnel moved to another relay node follows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "tunnel/worker.hpp"

namespace vdft::api {
class Client;
}

namespace vdft::daemon {

struct ConnectionSpec {
  std::string label;              // the tunnel's short name
  std::string protocol;           // "tcp" or "udp"
  int localPort = 0;
  int remotePort = 0;
  std::string connectionAddress;  // main connections only
  tunnel::Config config;          // what the worker starts with; follows endpoint moves
};

// The tunnel name cut to 24 bytes, or the id cut to 12 bytes for a nameless tunnel; a cut
// ends at the last whole character within the limit.
std::string shortName(const api::Tunnel& t);
// The transports of a protocol: "udp" → udp; "both" → tcp, udp; anything else → tcp.
std::vector<std::string> resolveProtocols(std::string_view protocol);
// Main-port specs first, then each extra port's, all sharing one dialer (made from the
// tunnel's own local host when none is given). A local or remote port outside 0..65535 is
// refused ("local_port 65616 is out of range (0-65535)", with "extra port %q: " before it
// for an extra port).
Result<std::vector<ConnectionSpec>> specsForTunnel(std::shared_ptr<tunnel::LocalDialer> dialer, const api::Tunnel& t);

struct EndpointUpdate {
  tunnel::Config config;
  bool changed = false;  // anything that matters for the connection differs
};
// Anything that matters for the connection differs: a move (below), the control token or the
// configuration epoch.
bool endpointChanged(const tunnel::Config& from, const tunnel::Config& to);
// The connection goes somewhere else: another node (control host or port) or another public
// port. A new token or epoch alone is not a move.
bool endpointMoved(const tunnel::Config& from, const tunnel::Config& to);

// Never fails: when the service cannot say, the configuration stays as it was.
using EndpointResolver = std::function<EndpointUpdate(const tunnel::Config& cfg)>;

EndpointResolver makeEndpointResolver(std::shared_ptr<api::Client> client);
// Renews the runtime lease and returns the control token to use ("" = keep the current one).
using LeaseRenewal = std::function<std::string()>;
// The base resolver, then a renewal of the runtime lease, whose control token wins whenever
// it is known: the relay takes a leased tunnel's connection only with the lease's token.
EndpointResolver makeLeaseEndpointResolver(EndpointResolver base, LeaseRenewal renew);

}  // namespace vdft::daemon
