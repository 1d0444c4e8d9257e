#include "daemon/metrics_endpoint.hpp"

#include "base/log.hpp"
#include "config/listen_address.hpp"
#include "daemon/manager.hpp"
#include "daemon/metrics_exposition.hpp"

namespace vdft::daemon {

HttpAnswer answerMetricsRequest(const HttpRequestHead& req, const SnapshotFn& snapshot) {
  HttpAnswer a;
  if (req.method != "GET" && req.method != "HEAD") {
    a.status = 405;
    a.body = "method not allowed\n";
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  if (req.hasBody) {
    a.status = 400;
    a.body = "a request body is not accepted\n";
    return a;
  }
  if (req.path == "/metrics") {
    a.contentType = std::string(kExpositionContentType);
    a.body = renderMetrics(snapshot());
    return a;
  }
  if (req.path == "/ready") {
    Readiness r = readiness(snapshot());
    a.status = r.ready ? 200 : 503;
    a.contentType = "application/json";
    a.body = readinessBody(r);
    return a;
  }
  a.status = 404;
  a.body = "not found\n";
  return a;
}

std::unique_ptr<MetricsServer> startMetricsEndpoint(Manager& m, const config::Settings& settings,
                                                    MetricsTiming timing, MetricsLimits limits) {
  auto addr = config::parseMetricsAddress(settings.Metrics);
  if (!addr) {
    std::string why = "invalid value for metrics: " + addr.error().message();
    logf("metrics endpoint not started: {}", why);
    m.setMetricsEndpoint("", why);
    return nullptr;
  }
  if (!*addr) {
    m.setMetricsEndpoint("", "");
    return nullptr;
  }
  auto server = MetricsServer::listen(
      **addr, [&m](const HttpRequestHead& req) { return answerMetricsRequest(req, [&m] { return takeMetricsSnapshot(m); }); },
      timing, limits);
  if (!server) {
    logf("metrics endpoint not started: {}; the daemon runs on without it", server.error().message());
    m.setMetricsEndpoint("", server.error().message());
    return nullptr;
  }
  logf("metrics endpoint listening on http://{} (/metrics, /ready)", (*server)->address());
  m.setMetricsEndpoint((*server)->address(), "");
  return std::move(*server);
}

}  // namespace vdft::daemon
