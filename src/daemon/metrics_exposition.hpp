// The Prometheus text exposition format (version 0.0.4) of the daemon's metrics, and the
// readiness answer. Pure text: the endpoint calls these with a snapshot it has taken.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/metrics_snapshot.hpp"

namespace vdft::daemon {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4";

// A label value as the format quotes it: backslash, double quote and line feed escaped;
// bytes that are not UTF-8 become U+FFFD, since a scraper refuses the whole page for one.
std::string escapeLabelValue(std::string_view v);
// A HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view v);

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Writes families one after another: every sample of a family follows its HELP and TYPE.
class ExpositionWriter {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels& labels, std::int64_t value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);
  const std::string& text() const { return out_; }

 private:
  void labels(const Labels& labels);
  std::string out_;
};

std::string renderMetrics(const MetricsSnapshot& snap);

// Ready: at least one session and every session live.
struct Readiness {
  bool ready = false;
  int sessions = 0;
  int live = 0;
};
Readiness readiness(const MetricsSnapshot& snap);
// {"ready": bool, "sessions": N, "live": N}
std::string readinessBody(const Readiness& r);

}  // namespace vdft::daemon
