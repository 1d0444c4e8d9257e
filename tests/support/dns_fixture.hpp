// A name server on 127.0.0.1 (UDP, a port the system chooses) for the lookup tests: it
// answers the A and AAAA queries of the names it was given, keeps silent for the names (or
// the query types of a name) marked silent, and for everything when it is all silent, answers
// the names given a response code with that code, and every other name "no such domain". It
// records every question, so tests wait for the event "the server was asked". Its resolvers
// read a resolv.conf and a hosts file of the fixture's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/resolver.hpp"
#include "support/temp_dir.hpp"

namespace vdft::testing {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

class FakeNameServer {
 public:
  // `allSilent`: never answers anything (a name server that has gone away).
  explicit FakeNameServer(bool allSilent = false);
  ~FakeNameServer();

  // An A or AAAA record, by the address's family; several calls give several records.
  void answer(const std::string& name, const std::string& ip);
  // Never answers the name (type 0), or only its queries of one type.
  void silence(const std::string& name, std::uint16_t type = 0);
  // Undoes `silence` of the same name and type.
  void speak(const std::string& name, std::uint16_t type = 0);
  // Answers the name with this response code and no records (0: a name without addresses).
  void respond(const std::string& name, int rcode);

  // "127.0.0.1:<port>", the form NameResolver::Settings takes.
  std::string address() const;
  // How many queries named `name` so far, of any type (0) or of one.
  int asked(const std::string& name, std::uint16_t type = 0) const;
  bool waitAsked(const std::string& name, std::chrono::milliseconds limit) const;

  // The fixture's resolv.conf and hosts file, replaced whole; each write gives the file a
  // modification time later than any before, so the resolver sees the change.
  void writeResolvConf(const std::string& text);
  void writeHosts(const std::string& text);

  // Settings that ask only this server, with the fixture's files, looked at before every
  // batch of lookups. c-ares' own per-try time-out is an hour, so a lookup the server ignores
  // ends only at its deadline or its cancel.
  platform::NameResolver::Settings settings() const;
  std::shared_ptr<platform::NameResolver> resolver() const;
  std::shared_ptr<platform::NameResolver> resolver(platform::NameResolver::Settings s) const;

 private:
  void serve();
  void writeFile(const std::string& path, const std::string& text);

  bool allSilent_;
  int fd_ = -1;
  int port_ = 0;
  test::TempDir dir_;
  std::string resolvConf_, hosts_;
  int writes_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, int> codes_;
  std::set<std::pair<std::string, std::uint16_t>> silent_;
  std::map<std::pair<std::string, std::uint16_t>, int> asked_;
  std::thread thread_;
};

// True when the hosts file maps "localhost" to 127.0.0.1 (the tests of the system's own
// configuration need it).
bool hostsFileHasLocalhost();
// A name the system's hosts file lists other than "localhost", with its first address; empty
// when there is none.
std::pair<std::string, std::string> otherSystemHostsName();

}  // namespace vdft::testing
