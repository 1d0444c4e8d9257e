// The heartbeat loop: tells the service every 30 seconds (and at once after any change)
// which tunnels run on this device, and hands the answer's configuration epochs and
// statuses to the manager. A device-stopped answer ends the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/manager.hpp"

namespace vdft::api {
class Client;
}

namespace vdft::daemon {

struct HeartbeatTiming {
  std::chrono::milliseconds interval{30'000};  // between beats when nothing triggers one
  int offlineAfter = 3;                        // consecutive failures before the offline warning
  int offlineSeconds = 90;                     // what that warning says the outage lasts
};

struct HeartbeatCallbacks {
  std::function<std::vector<std::string>()> active;
  std::function<void(const std::string& reason)> onStopped;
  std::function<void(const std::map<std::string, std::int64_t>& epochs,
                     const std::map<std::string, std::string>& statuses, bool complete)>
      onEpochs;
  // After every beat: whether the service answered, and when.
  std::function<void(bool ok, SysClock::time_point at)> onBeat;
};

// The service error says the service stopped this device (inactive, over the plan's
// device limit, or required).
bool isDeviceStoppedErr(const Error& e);

// Creates a heartbeat and starts its loop on a thread of its own. The returned handle's
// stop() (also run by its destructor) ends the loop and waits for it, unless called from
// the loop's own callbacks.
std::shared_ptr<Heartbeat> startHeartbeat(std::shared_ptr<api::Client> client, std::string deviceID,
                                          HeartbeatCallbacks callbacks, HeartbeatTiming timing = {});

// The manager's heartbeat starter: the loop above wired to the manager's callbacks.
HeartbeatStarter heartbeatStarter(HeartbeatTiming timing = {});

}  // namespace vdft::daemon
