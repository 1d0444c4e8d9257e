// A name server on 127.0.0.1 (UDP, a port the system chooses) for the lookup tests: it
// answers the A queries of the names it was given, keeps silent for the names marked silent
// (and for everything when it is all silent), and answers every other name "no such domain".
// It records every question, so tests wait for the event "the server was asked".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/resolver.hpp"

namespace vdft::testing {

class FakeNameServer {
 public:
  // `allSilent`: never answers anything (a name server that has gone away).
  explicit FakeNameServer(bool allSilent = false);
  ~FakeNameServer();

  void answer(const std::string& name, const std::string& ipv4);
  void silence(const std::string& name);

  // "127.0.0.1:<port>", the form NameResolver::Settings takes.
  std::string address() const;
  // How many queries (any type) named `name` so far.
  int asked(const std::string& name) const;
  bool waitAsked(const std::string& name, std::chrono::milliseconds limit) const;

  // A resolver that asks only this server. c-ares' own per-try time-out is an hour, so a
  // lookup the server ignores ends only at its deadline or its cancel.
  std::shared_ptr<platform::NameResolver> resolver() const;

 private:
  void serve();

  bool allSilent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> answers_;
  std::set<std::string> silent_;
  std::map<std::string, int> asked_;
  std::thread thread_;
};

// True when the hosts file maps "localhost" to 127.0.0.1 (the tests of hosts-file answers
// need it).
bool hostsFileHasLocalhost();

}  // namespace vdft::testing
