// A simulated relay node on a fresh loopback address plus a worker connected to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "sim/relay_node.hpp"
#include "tunnel/worker.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::testing {

struct TunnelHarness {
  std::unique_ptr<sim::RelayNode> relay;
  std::shared_ptr<tunnel::Worker> worker;
  tunnel::Config cfg;
  sim::RelaySessionInfo session;

  // Starts the relay (port 9000 of a fresh loopback address) and, when `startWorker`, a
  // worker for tunnel "3f9a2c1e-test" with the given local port and timing.
  TunnelHarness(sim::CapabilityMode mode, int localPort, tunnel::WorkerTiming timing = {},
                std::shared_ptr<tunnel::LocalDialer> dialer = nullptr, std::string protocol = "tcp",
                bool startWorker = true);
  ~TunnelHarness();

  // Waits until the worker has seen the node's capability frames.
  bool waitForCapabilities(sim::CapabilityMode mode) const;
  // Connects a client to the tunnel's public TCP port.
  int connectPublic() const;
};

// What the relay received: a frame of `type` for `id` (with `payload`), and how many.
bool relayGot(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id);
bool relayGotPayload(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id, const tunnel::Bytes& payload);
std::size_t relayCount(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id);

inline tunnel::Bytes text(std::string_view s) { return tunnel::Bytes(s.begin(), s.end()); }

// A local-host name lookup whose first call waits until the test releases it; later calls
// answer 127.0.0.1 at once. The state is shared with the lookups, so one still waiting when
// the test ends never touches a destroyed object.
struct GatedLookup {
  struct State {
    Signal release;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  ~GatedLookup() { state->release.fire(); }
  tunnel::LookupFn fn() const;
};

// Runs a coroutine on the worker's strand and waits for its result.
template <class F>
auto onStrand(tunnel::Worker& w, F&& f) {
  return asio::co_spawn(w.executor(), std::forward<F>(f), asio::use_future).get();
}

}  // namespace vdft::testing
