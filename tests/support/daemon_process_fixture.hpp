// A signed-in temporary home, the simulated service, a relay node that accepts what the
// service authorises, and the built `vdft daemon` as a child process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

#include "sim/relay_node.hpp"
#include "support/config_env.hpp"
#include "support/daemon_fakes.hpp"

namespace vdft::test {

class RelayedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string dir() const { return world.home.configDir(); }
  std::string errPath() const { return world.home.path() + "/daemon-stderr.txt"; }
  bool pingOK() const;
  // A tunnel whose control connection goes to this test's relay node.
  std::string addTunnel(const std::string& name, int port, bool leased = false);
  // Runs `vdft daemon` in the foreground and waits until it answers.
  void startForeground();

  DaemonWorld world;
  ScopedEnv dev{"VDFT_DEV", "1"};
  ScopedEnv api{"VDFT_API_BASE", world.sim.primaryUrl()};
  ScopedEnv noSecondary{"VDFT_API_BASE_SECONDARY", std::nullopt};
  ScopedEnv plain{"NO_COLOR", "1"};
  std::string relayHost;
  std::chrono::milliseconds relayPing{0};  // the relay node's own pings (set before SetUp)
  std::unique_ptr<sim::RelayNode> relay;
  pid_t daemonPid = -1;
};

}  // namespace vdft::test
