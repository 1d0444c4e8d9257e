// How a daemon session runs a Minecraft Bedrock NetherNet tunnel: a NetherNet adapter sits
// between the session's TCP and UDP workers and the local Bedrock server, the workers are
// pointed at the adapter's loopback sockets, and the adapter learns the relay's public UDP
// ingress. One adapter per Bedrock server: a configuration reload that keeps the server takes
// the running adapter over (reference counted), so published negotiations survive it.
//
// Locks: `NetherRuntime::mu` guards the ingress fields and is innermost (the adapter's
// signaling tasks read them through advertise while refreshes write them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "api/records.hpp"
#include "base/error.hpp"

namespace vdft::nethernet {
class Adapter;
struct Context;
}  // namespace vdft::nethernet
namespace vdft::platform {
class NameResolver;
}

namespace vdft::daemon {

class Session;

struct NetherNetTiming {
  std::chrono::milliseconds ingressLookup{10'000};  // resolving the relay's public host
};

// A Bedrock NetherNet tunnel, recognised by its game preset (id or slug).
bool isNetherNet(const api::Tunnel& t);

// Ties a session (and, after a reload, its successor) to the shared adapter.
class NetherRuntime {
  // Declared before `adapter` so that they outlive it: the adapter's signaling tasks read
  // them through advertise until its close, which its destruction waits for.
  mutable std::mutex mu_;  // guards the three below
  std::string host_;
  int port_ = 0;
  std::int64_t epoch_ = 0;

 public:
  struct Ingress {
    std::string host;
    int port = 0;
    std::int64_t epoch = 0;
  };

  NetherNetTiming timing;
  // Looks the relay's public host up; null means the system's resolver.
  std::shared_ptr<platform::NameResolver> names;
  std::string backendHost;  // the dialer's named host when the adapter was made ("" = none)
  int backendPort = 0;      // the Bedrock server's port
  // Set once before the runtime is shared.
  std::shared_ptr<nethernet::Adapter> adapter;

  NetherRuntime(std::string host, int port, std::int64_t epoch);

  // The relay's public UDP address for the current host and port.
  Result<asio::ip::udp::endpoint> advertise(const nethernet::Context& ctx) const;
  // Takes the record's connection host, remote port and epoch unless its epoch is older.
  void updateIngress(const api::Tunnel& t);
  Ingress ingress() const;
};

// Before the runners start: checks the tunnel, makes (or keeps the taken-over) adapter and
// re-makes the session's runners in front of it.
Status prepareNetherNet(Session& s);
// On a replacement session: shares the old session's adapter when it fronts the same server.
void retainNetherNet(Session& s, const Session& old);
// Once the session is the running one: the adapter follows its ingress and logs into it.
void commitNetherNet(Session& s);
// The session's share of the adapter goes back (once); the last share closes it.
void releaseNetherNet(Session& s);
// After a start: a task that releases the session's share once every runner has ended.
void watchNetherNetRunners(Session& s);
// The adapter's log target for the session: its log buffer, and the process log unless the
// buffer already mirrors there.
std::function<void(const std::string&)> netherNetLog(const Session& s);
// The Bedrock server's IP as the session's adapter sees it; nullopt without an adapter.
std::optional<std::string> netherNetBackendIP(const Session& s);

}  // namespace vdft::daemon
