// NameResolver's insides, shared by its units: resolver.cpp (callers and queries),
// resolver_system.cpp (the system's resolver on threads of its own) and resolver_loop.cpp
// (the resolver's thread: channels, configuration and the poll loop). Not for other users.
#pragma once

#include "platform/resolver.hpp"

#include <ares.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/hosts_file.hpp"

namespace vdft::platform {

namespace resolver_detail {

using Addresses = NameResolver::Addresses;
using Clock = NameResolver::Clock;

// Why a lookup failed, before it is put in one caller's words.
struct Failure {
  std::string reason;
  std::string code;
  bool noSuchHost = false;
};
using Answer = std::expected<Addresses, Failure>;

Failure noSuchHost();
Failure timedOut();
Failure canceled();
Result<Addresses> inWords(const std::string& host, const Answer& a);
// c-ares statuses in the words the service's own programs use for them.
Failure failureFor(int status);

std::string keyOf(std::string_view host);
std::string_view withoutFinalDot(std::string_view name);
// Names of the link-local multicast domain, which no unicast name server should answer.
bool isLocalDomain(std::string_view key);

struct Channel {
  ares_channel ch = nullptr;
  Clock::time_point made;
  int running = 0;  // queries c-ares still has on it
};

// One name's queries: A and AAAA, each answered on its own, on one channel.
struct Query {
  std::string key;
  struct Family {
    bool done = false;
    int status = ARES_SUCCESS;
    Addresses addrs;
  };
  Family family[2];  // IPv4, IPv6
  std::optional<Clock::time_point> firstAddresses;
  bool begun = false;       // sent (or answered from the hosts file); later callers join late
  bool delivered = false;   // its callers have their answer; later ones start a new query
  std::uint64_t generation = 0;  // the configuration it was asked under
  Channel* channel = nullptr;    // where it was sent; null when no server was asked
  std::vector<std::shared_ptr<NameResolver::State>> waiters;
};

// What one lookup brought, for the callers it is handed to.
struct Delivery {
  Answer answer;
  bool sort = false;
  std::vector<std::shared_ptr<NameResolver::State>> waiters;
};

// The addresses that have arrived (IPv6 first, for the order's ties), or why there are none.
Answer compose(const Query& q);

}  // namespace resolver_detail

// One caller's lookup.
struct NameResolver::State {
  std::string host;
  Clock::time_point deadline;
  Fallback fallback = Fallback::none;
  // Fallback::system: when the system's resolver is asked if the name servers have given
  // nothing by then.
  Clock::time_point fallbackAt = Clock::time_point::max();
  std::weak_ptr<Impl> owner;
  // Under Impl::mu: the query it waits on; null before it joins one and once handed to the
  // system's resolver.
  std::shared_ptr<resolver_detail::Query> query;
  bool lateJoiner = false;  // under Impl::mu: joined a query already sent

  std::mutex mu;
  Done done;
  bool finished = false;

  // Runs `done` once; false when it has run (or is running) already.
  bool finish(Result<Addresses> r);
  bool isFinished();
};

struct NameResolver::Impl : std::enable_shared_from_this<Impl> {
  using Query = resolver_detail::Query;
  using Delivery = resolver_detail::Delivery;
  using Answer = resolver_detail::Answer;
  using Channel = resolver_detail::Channel;

  struct SystemJob {
    std::string key;
    std::string host;
    std::vector<std::shared_ptr<State>> waiters;
    bool wanted() const;  // a caller still waits for it
  };
  struct Sub {
    Impl* impl;
    std::shared_ptr<Query> query;
    int family;
    Channel* channel;
  };

  Settings settings;
  std::filesystem::path resolvPath;  // empty: not watched (Windows' own settings)
  std::filesystem::path hostsPath;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;

  mutable std::mutex mu;  // guards the members down to `stats`
  bool stopping = false;
  std::map<std::string, std::shared_ptr<Query>> queries;  // not delivered yet, by name
  std::vector<std::shared_ptr<State>> arriving;           // callers to join a query, by the thread
  std::vector<std::shared_ptr<State>> waiting;            // callers without their answer
  std::uint64_t generation = 1;  // moves on when the channel or the hosts file is replaced
  std::map<std::string, std::shared_ptr<SystemJob>> systemJobs;
  std::deque<std::shared_ptr<SystemJob>> systemQueue;
  std::vector<std::shared_ptr<SystemJob>> systemBusy;  // being looked up now
  int systemThreads = 0;
  Stats stats;

  // The resolver thread's own.
  std::vector<std::unique_ptr<Channel>> channels;
  Channel* current = nullptr;
  HostsTable hosts;
  bool hostsLoaded = false;
  FileStamp resolvStamp, hostsStamp;
  Clock::time_point nextCheck = Clock::time_point::min();

  ~Impl();

  void wake() const;
  void drainWake() const;
  static void complete(std::vector<Delivery>& out);

  // Callers and queries (resolver.cpp).
  void attachLocked(const std::shared_ptr<State>& s, std::vector<std::shared_ptr<Query>>& begin);
  void finishQueryLocked(Query& q, Answer a, bool sort, std::vector<Delivery>& out);
  void answered(const std::shared_ptr<Query>& q, int f, int status, Addresses addrs);
  static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* res);
  void beginQuery(const std::shared_ptr<Query>& q);
  void settle(Clock::time_point now);
  Clock::time_point nextWake() const;
  void expire(const std::shared_ptr<State>& w);

  // The system's resolver (resolver_system.cpp).
  void handOffLocked(const std::shared_ptr<State>& w, const std::string& key);
  void spawnSystemThreadsLocked();
  void systemWorker();

  // The resolver's thread (resolver_loop.cpp).
  void refreshConfig(Clock::time_point now);
  Channel* ensureChannel(int& status);
  void retireChannels();
  void shutdown();
  void run();
};

}  // namespace vdft::platform
