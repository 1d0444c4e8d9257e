// What the metrics endpoint reports, read from the session table in one pass: the table
// lock for the moment it takes to copy the list of sessions, then only the runners' atomics
// and their innermost locks. The endpoint renders and sends from this copy, so a client
// that reads slowly holds nothing the tunnels or the IPC need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/drop_counter.hpp"

namespace vdft::daemon {

class Manager;

struct SessionMetrics {
  std::string id;    // the 8-character session ID
  std::string name;  // the session label
  std::string state;  // "connecting", "live", "reconnecting" or "lost"
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  std::int64_t reconnects = 0;
  std::int64_t tcpConnections = 0;
  std::int64_t udpFlows = 0;
  tunnel::DropCounts drops{};
};

struct MetricsSnapshot {
  std::string version;
  std::vector<SessionMetrics> sessions;  // sorted by id
  std::int64_t heartbeatLastSuccessUnix = 0;  // 0: no heartbeat has succeeded yet
  std::uint64_t heartbeatFailures = 0;
};

MetricsSnapshot takeMetricsSnapshot(Manager& m);

}  // namespace vdft::daemon
