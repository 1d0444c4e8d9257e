#include "daemon/metrics_exposition.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace vdft::daemon {

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    char32_t cp = decodeUtf8(v, i);
    switch (cp) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\n': out += "\\n"; break;
      default: appendUtf8(out, cp); break;
    }
  }
  return out;
}

std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help), name, type);
}

void ExpositionWriter::labels(const Labels& labels) {
  if (labels.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    out_ += escapeLabelValue(v);
    out_ += '"';
  }
  out_ += '}';
}

void ExpositionWriter::sample(std::string_view name, const Labels& l, std::int64_t value) {
  out_ += name;
  labels(l);
  out_ += fmt::format(" {}\n", value);
}

void ExpositionWriter::sample(std::string_view name, const Labels& l, std::uint64_t value) {
  out_ += name;
  labels(l);
  out_ += fmt::format(" {}\n", value);
}

namespace {

Labels sessionLabels(const SessionMetrics& s) { return {{"id", s.id}, {"name", s.name}}; }

Labels with(Labels l, std::string_view key, std::string value) {
  l.emplace_back(key, std::move(value));
  return l;
}

}  // namespace

std::string renderMetrics(const MetricsSnapshot& snap) {
  ExpositionWriter w;
  w.family("vdft_build_info", "gauge", "The running daemon's version; always 1.");
  w.sample("vdft_build_info", {{"version", snap.version}}, std::int64_t{1});
  w.family("vdft_sessions", "gauge", "Sessions in the daemon's table, whatever their state.");
  w.sample("vdft_sessions", {}, static_cast<std::int64_t>(snap.sessions.size()));

  w.family("vdft_session_live", "gauge", "1 while the session is live, 0 while it connects, reconnects or is lost.");
  for (const auto& s : snap.sessions) w.sample("vdft_session_live", sessionLabels(s), std::int64_t{s.state == "live"});
  w.family("vdft_session_bytes_total", "counter",
           "Bytes through the session's connections: in from the relay, out to the relay.");
  for (const auto& s : snap.sessions) {
    w.sample("vdft_session_bytes_total", with(sessionLabels(s), "direction", "in"), s.bytesIn);
    w.sample("vdft_session_bytes_total", with(sessionLabels(s), "direction", "out"), s.bytesOut);
  }
  w.family("vdft_session_reconnects_total", "counter", "Successful reconnects since the session first started.");
  for (const auto& s : snap.sessions) w.sample("vdft_session_reconnects_total", sessionLabels(s), s.reconnects);
  w.family("vdft_session_tcp_connections", "gauge", "Relayed TCP connections open now.");
  for (const auto& s : snap.sessions) w.sample("vdft_session_tcp_connections", sessionLabels(s), s.tcpConnections);
  w.family("vdft_session_udp_flows", "gauge", "UDP flows open now.");
  for (const auto& s : snap.sessions) w.sample("vdft_session_udp_flows", sessionLabels(s), s.udpFlows);
  w.family("vdft_session_dropped_datagrams_total", "counter", "UDP datagrams the daemon had to drop, by reason.");
  for (const auto& s : snap.sessions) {
    for (std::size_t r = 0; r < tunnel::kDropReasons; ++r) {
      w.sample("vdft_session_dropped_datagrams_total",
               with(sessionLabels(s), "reason", tunnel::dropReasonLabel(static_cast<tunnel::DropReason>(r))),
               s.drops[r]);
    }
  }

  w.family("vdft_heartbeat_last_success_timestamp_seconds", "gauge",
           "When the service last answered a heartbeat, in Unix seconds; 0 before the first answer.");
  w.sample("vdft_heartbeat_last_success_timestamp_seconds", {}, snap.heartbeatLastSuccessUnix);
  w.family("vdft_heartbeat_failures_total", "counter", "Heartbeats the service did not answer.");
  w.sample("vdft_heartbeat_failures_total", {}, snap.heartbeatFailures);
  return w.text();
}

Readiness readiness(const MetricsSnapshot& snap) {
  Readiness r;
  r.sessions = static_cast<int>(snap.sessions.size());
  for (const auto& s : snap.sessions) r.live += s.state == "live" ? 1 : 0;
  r.ready = r.sessions > 0 && r.live == r.sessions;
  return r;
}

std::string readinessBody(const Readiness& r) {
  return fmt::format("{{\"ready\": {}, \"sessions\": {}, \"live\": {}}}\n", r.ready, r.sessions, r.live);
}

}  // namespace vdft::daemon
