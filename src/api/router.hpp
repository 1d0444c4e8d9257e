// Endpoint selection between the service's primary and secondary API base URLs: an endpoint
// that failed is avoided for a cooldown that doubles with repeated failures, and a primary
// outage is remembered in "api_endpoint.json" so short-lived processes skip the dead primary.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "api/time_text.hpp"

namespace vdft::api {

enum class Host { Primary = 0, Secondary = 1 };
std::string_view hostText(Host h);  // "primary" / "secondary"
Host other(Host h);

struct RouterTiming {
  std::chrono::milliseconds firstCooldown{60'000};
  std::chrono::milliseconds maxCooldown{300'000};
  std::chrono::milliseconds maxRestoredOutage{600'000};  // a recorded outage further ahead is ignored
};

using Clock = std::function<SysTime()>;
using LogFn = std::function<void(std::string_view)>;

// "<home>/.veldrift/api_endpoint.json", or "" (no persistence) when the home directory is unknown.
std::string defaultEndpointStatePath();
// Host (and port) of a base URL; the text itself when it has none.
std::string hostOf(std::string_view base);

class Router {
 public:
  // `statePath` "" disables persistence; `clock` and `logf` default to the system clock
  // and the process log.
  Router(std::string primary, std::string secondary, std::string statePath, RouterTiming timing = {},
         Clock clock = {}, LogFn logf = {});

  Host Pick();
  void MarkSuccess(Host h);
  void MarkFailure(Host h);
  const std::string& Base(Host h) const { return bases_[static_cast<int>(h)]; }
  bool HasSecondary() const { return hasSecondary_; }
  const std::string& statePath() const { return statePath_; }
  void log(std::string_view line) const;

  // Snapshot for tests and status views.
  SysTime downUntil(Host h);
  std::chrono::milliseconds cooldown(Host h);

 private:
  void restore();
  void saveState(SysTime until);

  const std::array<std::string, 2> bases_;
  const bool hasSecondary_;
  const std::string statePath_;
  const RouterTiming timing_;
  const Clock clock_;
  const LogFn logf_;

  std::mutex mu_;
  std::array<SysTime, 2> downUntil_{};  // epoch (zero) = up
  std::array<std::chrono::milliseconds, 2> cooldown_{};
  Host active_ = Host::Primary;
  bool persisted_ = false;
};

}  // namespace vdft::api
