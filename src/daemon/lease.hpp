// Runtime leases: the renewal pass and loop, and the expected-lease snapshot a remote
// command may carry. A session's own lease operations live on Session (session.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vdft::api {
struct RemoteCommand;
}

namespace vdft::daemon {

class Manager;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct LeaseTiming {
  std::chrono::milliseconds renewWindow{45'000};  // a lease is renewed when this close to expiry
  std::chrono::milliseconds passInterval{10'000};  // between renewal passes
  WallClock now;                                   // unset: the system clock

  std::chrono::system_clock::time_point clock() const { return now ? now() : std::chrono::system_clock::now(); }
};

// Renewal passes every `passInterval` until the manager's stopUpdate fires.
void leaseLoop(Manager& m);

// The lease identities a remote command was issued for.
struct ExpectedLeases {
  bool check = false;                          // the payload asked for a lease check
  std::map<std::string, std::int64_t> leases;  // lease id -> generation
  std::optional<Error> err;                    // the payload could not be decoded (check is true)
};
ExpectedLeases expectedLeases(const api::RemoteCommand* command);

}  // namespace vdft::daemon
