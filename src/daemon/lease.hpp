// Runtime leases: the lease a session holds (renewed through one holder only), the renewal
// pass and loop, and the expected-lease snapshot a remote command may carry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "daemon/runner_plan.hpp"

namespace vdft::api {
class Client;
struct RemoteCommand;
struct RuntimeLease;
struct Tunnel;
}

namespace vdft::daemon {

class Manager;

// The service runs this tunnel under runtime leases: its connections authenticate with the
// lease's control token, never with the record's.
bool isLeased(const api::Tunnel& t);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct LeaseTiming {
  std::chrono::milliseconds renewWindow{45'000};  // a lease is renewed when this close to expiry
  std::chrono::milliseconds passInterval{10'000};  // between renewal passes
  WallClock now;                                   // unset: the system clock

  std::chrono::system_clock::time_point clock() const { return now ? now() : std::chrono::system_clock::now(); }
};

struct LeaseIdentity {
  std::string id;
  std::int64_t generation = 0;
};

// The runtime lease of one session. Every renewal of that lease goes through its holder —
// the renewal pass and the leased resolver before a reconnect alike — one at a time, always
// with the generation the service returned last; a caller that arrives while a renewal is
// under way waits for it and shares its result instead of sending a second one.
// The lock is innermost and never held across the service call.
class LeaseHolder {
 public:
  using Clock = std::chrono::system_clock;

  // What was held, for a release.
  struct Held {
    std::shared_ptr<api::Client> client;
    std::string id;
    std::int64_t generation = 0;
  };

  // Takes over a freshly acquired lease; nothing unless both are given.
  void attach(std::shared_ptr<api::Client> client, const api::RuntimeLease& lease);
  // Forgets the lease without telling the service; returns what was held.
  Held take();
  // Moves `from`'s lease into this holder (leaving `from` empty) and returns the lease this
  // holder had before, so the caller can give it back. Nothing moves (nullopt) unless both
  // hold a lease: a holder whose session was stopped meanwhile must not take one on.
  std::optional<Held> takeOver(LeaseHolder& from);

  LeaseIdentity identity() const;
  // The control token the service gave with the lease or its latest renewal.
  std::string controlToken() const;
  bool expired(Clock::time_point now) const;

  // Renews when the lease expires within `window` (an unknown expiry counts as due), or
  // whatever the expiry with `force`. No lease: nothing to do.
  Status renew(Clock::time_point now, std::chrono::milliseconds window, bool force);
  // A renewal is on its way to the service, and how many callers wait for its answer (tests
  // wait for these).
  bool renewing() const;
  int waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool renewing_ = false;
  int waiting_ = 0;
  std::uint64_t renewals_ = 0;  // finished renewals, so a waiter knows one ended
  std::uint64_t version_ = 0;   // moves at every attach, take and adopt
  Status lastResult_;
  std::shared_ptr<api::Client> client_;
  std::string id_;
  std::int64_t generation_ = 0;
  Clock::time_point expires_{};
  std::string controlToken_;
};

// The resolver of a leased session: `base`, then a renewal through `holder` (whatever the
// expiry), whose current control token the connection uses.
EndpointResolver leasedResolver(EndpointResolver base, std::shared_ptr<LeaseHolder> holder, LeaseTiming timing);

class Session;
// A replacement of `kept` that acquired a lease failed to start. That acquisition may have
// made the service supersede the lease `kept` runs under, so `kept` carries on under the
// newest lease (giving its previous one back when that is another lease). Returns false when
// nothing moved (`kept` holds no lease or was stopped): the caller releases `failed`'s lease.
bool keepUnderNewestLease(Session& kept, Session& failed);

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
