#include "daemon/metrics_snapshot.hpp"

#include <algorithm>

#include "daemon/manager.hpp"

namespace vdft::daemon {

MetricsSnapshot takeMetricsSnapshot(Manager& m) {
  MetricsSnapshot snap;
  snap.version = m.version();
  snap.heartbeatLastSuccessUnix = m.heartbeatRecord().lastSuccessUnix.load(std::memory_order_relaxed);
  snap.heartbeatFailures = m.heartbeatRecord().failures.load(std::memory_order_relaxed);
  for (const auto& s : m.sessions()) {
    SessionMetrics sm;
    sm.id = s->id;
    sm.name = s->label;
    sm.state = s->state();
    auto [in, out] = s->bytes();
    sm.bytesIn = in;
    sm.bytesOut = out;
    sm.reconnects = s->reconnects();
    sm.tcpConnections = s->tcpConnections();
    sm.udpFlows = s->udpFlows();
    sm.drops = s->udpDrops();
    snap.sessions.push_back(std::move(sm));
  }
  std::sort(snap.sessions.begin(), snap.sessions.end(),
            [](const SessionMetrics& a, const SessionMetrics& b) { return a.id < b.id; });
  return snap;
}

}  // namespace vdft::daemon
