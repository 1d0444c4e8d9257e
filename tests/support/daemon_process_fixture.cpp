#include "support/daemon_process_fixture.hpp"

#include <csignal>

#include "ipc/client.hpp"
#include "sim/sim_relay_auth.hpp"
#include "support/daemon_process.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::test {

using namespace std::chrono_literals;

void RelayedDaemonTest::SetUp() {
  ASSERT_FALSE(vdftBinary().empty()) << "VDFT_BIN is not set";
  world.signIn();
  relayHost = vdft::testing::nextLoopbackAddress();
  sim::RelayOptions ro;
  ro.address = relayHost;
  ro.validate = sim::relayValidator(world.sim.state);
  ro.pingInterval = relayPing;
  relay = std::make_unique<sim::RelayNode>(ro);
  ASSERT_TRUE(relay->start());
}

void RelayedDaemonTest::TearDown() {
  if (daemonPid > 0) {
    ::kill(daemonPid, SIGKILL);
    waitChild(daemonPid, 5s);
  }
  if (relay) relay->stop();
}

bool RelayedDaemonTest::pingOK() const { return ipc::ping(dir()).has_value(); }

std::string RelayedDaemonTest::addTunnel(const std::string& name, int port, bool leased) {
  return world.addTunnel(name, port, [&](api::Tunnel& t) {
    t.ControlHost = relayHost;
    if (leased) t.ControlMode = "lease_v1";
  });
}

void RelayedDaemonTest::startForeground() {
  daemonPid = spawnVdft({"daemon"}, errPath());
  ASSERT_GT(daemonPid, 0);
  ASSERT_TRUE(vdft::testing::eventually([&] { return pingOK(); }, 10s)) << slurp(errPath());
}

}  // namespace vdft::test
