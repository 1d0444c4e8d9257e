#include "support/tunnel_harness.hpp"

#include <gtest/gtest.h>

#include "tunnel/runtime.hpp"

namespace vdft::testing {

TunnelHarness::TunnelHarness(sim::CapabilityMode mode, int localPort, tunnel::WorkerTiming timing,
                             std::shared_ptr<tunnel::LocalDialer> dialer, std::string protocol, bool startWorker) {
  sim::RelayOptions opts;
  opts.address = nextLoopbackAddress();
  opts.controlPort = 9000;
  opts.capabilities = mode;
  opts.validate = [](const std::string& tunnelId, const std::string& token) -> std::optional<sim::RelayTunnel> {
    if (token != "secret-token") return std::nullopt;
    return sim::RelayTunnel{tunnelId, "tcp"};
  };
  relay = std::make_unique<sim::RelayNode>(opts);
  auto st = relay->start();
  EXPECT_TRUE(st) << st.error().message();
  cfg.tunnelID = "3f9a2c1e-test";
  cfg.protocol = protocol;
  cfg.localPort = localPort;
  cfg.remotePort = 30000;
  cfg.controlHost = opts.address;
  cfg.controlPort = 0;  // the default control port
  cfg.controlToken = "secret-token";
  cfg.dialer = std::move(dialer);
  if (!startWorker) return;
  worker = tunnel::Worker::create(cfg, timing);
  auto ws = worker->start();
  EXPECT_TRUE(ws) << ws.error().message();
  auto s = relay->waitForSession(cfg.tunnelID, std::chrono::seconds(10));
  EXPECT_TRUE(s.has_value());
  if (s) session = *s;
  EXPECT_TRUE(waitForCapabilities(mode));
}

TunnelHarness::~TunnelHarness() {
  if (worker) {
    worker->stop();
    worker->done().waitFor(std::chrono::seconds(5));
  }
  relay->stop();
}

bool TunnelHarness::waitForCapabilities(sim::CapabilityMode mode) const {
  bool wantHalf = mode != sim::CapabilityMode::none;
  bool wantFlow = mode == sim::CapabilityMode::both;
  return eventually([&] { return worker->halfClose() == wantHalf && worker->flowControl() == wantFlow; },
                    std::chrono::seconds(5));
}

int TunnelHarness::connectPublic() const { return connectTcp(cfg.controlHost, session.publicTcpPort); }

bool relayGot(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id) { return relayCount(relay, type, id) > 0; }

bool relayGotPayload(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id, const tunnel::Bytes& payload) {
  for (auto& f : relay.received())
    if (f.type == type && f.connId == id && f.payload == payload) return true;
  return false;
}

std::size_t relayCount(const sim::RelayNode& relay, std::uint8_t type, std::uint32_t id) {
  std::size_t n = 0;
  for (auto& f : relay.received()) n += (f.type == type && f.connId == id) ? 1 : 0;
  return n;
}

tunnel::LookupFn GatedLookup::fn() const {
  return [st = state](const std::string&) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    auto keep = st;
    if (keep->calls.fetch_add(1) == 0) co_await tunnel::waitAny(&keep->release);
    co_return std::vector{asio::ip::make_address("127.0.0.1")};
  };
}

}  // namespace vdft::testing
