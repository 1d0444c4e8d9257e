// The daemon's metrics and readiness endpoint: what each path answers, and opening it at
// start-up from the `metrics` setting. Read-only and without a token, so it is off unless
// the user gives it an address.
#pragma once

#include <functional>
#include <memory>

#include "config/settings.hpp"
#include "daemon/metrics_http.hpp"
#include "daemon/metrics_server.hpp"
#include "daemon/metrics_snapshot.hpp"

namespace vdft::daemon {

using SnapshotFn = std::function<MetricsSnapshot()>;

// GET or HEAD of /metrics (the exposition format) and /ready (200 when ready, else 503;
// a JSON body); any other path 404, any other method 405, a request with a body 400.
HttpAnswer answerMetricsRequest(const HttpRequestHead& req, const SnapshotFn& snapshot);

// Opens the endpoint the settings ask for and logs the outcome once: where it listens, or
// why it does not (an address it cannot listen on, a value in config.json that is not one),
// after which the daemon runs on without it. The outcome goes into the manager's status.
// Null when off or not listening.
std::unique_ptr<MetricsServer> startMetricsEndpoint(Manager& m, const config::Settings& settings,
                                                    MetricsTiming timing = {}, MetricsLimits limits = {});

}  // namespace vdft::daemon
