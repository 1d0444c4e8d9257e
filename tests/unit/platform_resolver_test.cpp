// Name lookups: answers from a name server and from the hosts file, the errors in the
// service's words, a server that answers one family only or "no such domain" for one, the
// lookups a silent name server leaves hanging (which end at their deadline or at once on a
// cancel and hold up no other), one query for many callers, one channel until the
// configuration changes (and no caller joining a query of the old one), and a local target's
// fallback to the system's resolver, in time and without waiting in line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <stop_token>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform/resolver.hpp"
#include "support/dns_fixture.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeNameServer;
using Clock = NameResolver::Clock;
using Fallback = NameResolver::Fallback;

// Far enough that only a cancel, or a fault, ends a lookup the server ignores within the
// tests' safety nets (20 s), near enough that a fault fails the test instead of hanging it.
Clock::time_point farDeadline() { return Clock::now() + 60s; }

std::vector<std::string> texts(const NameResolver::Addresses& a) {
  std::vector<std::string> out;
  for (const auto& ip : a) out.push_back(ip.to_string());
  return out;
}

std::string outcome(const Result<NameResolver::Addresses>& r) {
  if (!r) return r.error().message();
  std::string s;
  for (const auto& t : texts(*r)) s += (s.empty() ? "" : " ") + t;
  return s;
}

// The hosts file answers first, whichever families it lists: the server is silent for every
// name below but "relay.test", so a lookup that asked it would end at its deadline instead.
TEST(NameResolver, AnswersFromTheHostsFileTheServerAndLiterals) {
  FakeNameServer dns;
  dns.answer("relay.test", "127.0.0.9");
  for (const char* n : {"box.test", "v6box.test", "both.test", "localhost"}) dns.silence(n);
  dns.writeHosts(
      "# the test's own hosts file\n"
      "10.9.8.7   box.test  Box-Alias.test   # an alias, in another case\n"
      "fd00::5    v6box.test\n"
      "not-an-ip  ignored.test\n"
      "192.168.4.4 both.test\n"
      "fd00::4     both.test\n");
  auto r = dns.resolver();
  auto deadline = [] { return Clock::now() + 3s; };

  EXPECT_EQ(outcome(r->lookup("relay.test", deadline())), "127.0.0.9");
  EXPECT_EQ(outcome(r->lookup("box.test", deadline())), "10.9.8.7");
  EXPECT_EQ(outcome(r->lookup("BOX-alias.test.", deadline())), "10.9.8.7");
  EXPECT_EQ(outcome(r->lookup("v6box.test", deadline())), "fd00::5");
  auto both = r->lookup("both.test", deadline());
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->size(), 2u);
  // "localhost" is loopback and never a name server's, hosts file or not.
  auto local = r->lookup("localhost", deadline());
  ASSERT_TRUE(local) << local.error().message();
  auto ips = texts(*local);
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  for (const char* n : {"box.test", "box-alias.test", "v6box.test", "both.test", "localhost"}) {
    EXPECT_EQ(dns.asked(n), 0) << n;
  }

  EXPECT_EQ(outcome(r->lookup("missing.test", deadline())), "lookup missing.test: no such host");
  EXPECT_EQ(outcome(r->lookup("ignored.test", deadline())), "lookup ignored.test: no such host");
  EXPECT_EQ(outcome(r->lookup("10.1.2.3", deadline())), "10.1.2.3");  // literals need nobody
  EXPECT_EQ(outcome(r->lookup("::1", deadline())), "::1");
}

// The process's resolver, on the system's own configuration.
TEST(NameResolver, TheSystemResolverAnswersFromTheHostsFile) {
  auto literal = systemResolver().lookup("::1", Clock::now() + 30s);
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(texts(*literal), std::vector<std::string>{"::1"});
  if (!testing::hostsFileHasLocalhost()) GTEST_SKIP() << "the hosts file has no localhost";
  auto local = systemResolver().lookup("localhost", Clock::now() + 30s);
  ASSERT_TRUE(local) << local.error().message();
  auto ips = texts(*local);
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
}

TEST(NameResolver, FailuresReadAsTheServicesOwn) {
  FakeNameServer dns;
  dns.respond("servfail.test", 2);
  dns.respond("refused.test", 5);
  dns.respond("formerr.test", 1);
  dns.respond("empty.test", 0);  // exists, no addresses
  dns.answer("v6only.test", "fd00::7");
  auto r = dns.resolver();
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"servfail.test", "lookup servfail.test: server misbehaving"},
      {"refused.test", "lookup refused.test: server misbehaving"},
      {"formerr.test", "lookup formerr.test: server misbehaving"},
      {"empty.test", "lookup empty.test: no such host"},
      {"nxdomain.test", "lookup nxdomain.test: no such host"},
      {"v6only.test", "fd00::7"},  // no A record is no failure when AAAA answers
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(r->lookup(c.name, farDeadline())), c.want) << c.name;
}

TEST(NameResolver, ASilentServerEndsALookupAtItsDeadline) {
  FakeNameServer dns(true);
  auto r = dns.resolver();
  auto got = r->lookup("relay.test", Clock::now() + 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup relay.test: i/o timeout");
  EXPECT_TRUE(got.error().is(kLookupTimeout));
  EXPECT_GE(dns.asked("relay.test"), 1);  // the server was asked, and never answered
}

// The resolver's own limits, scaled down tenfold: one try of 1 s and three of them against the
// program's shortest lookup limit, 5 s.
NameResolver::Settings scaledTries(NameResolver::Settings s) {
  s.tryTimeout = NameResolver::Settings{}.tryTimeout / 10;
  s.tries = NameResolver::Settings{}.tries;
  return s;
}
constexpr auto kScaledShortestLimit = 500ms;

// A silent first server leaves time to ask the second one within the shortest limit.
TEST(NameResolver, ASilentFirstServerLeavesTimeForTheSecond) {
  FakeNameServer gone(true), answering;
  answering.answer("relay.test", "127.0.0.9");
  NameResolver::Settings s = scaledTries(answering.settings());
  s.servers = gone.address() + "," + answering.address();
  auto r = answering.resolver(s);
  EXPECT_EQ(outcome(r->lookup("relay.test", Clock::now() + kScaledShortestLimit)), "127.0.0.9");
  EXPECT_GE(gone.asked("relay.test"), 1);
}

// "No such domain" for one family is the name's answer: the other family, which its server
// never answers, is not waited for (and a local target goes on to the system's resolver now).
TEST(NameResolver, NoSuchDomainForOneFamilyEndsTheLookup) {
  FakeNameServer dns;
  dns.silence("nas", testing::kTypeAAAA);  // A: no such domain; AAAA: dropped
  auto s = dns.settings();
  s.systemLookup = [](const std::string&) -> Result<NameResolver::Addresses> {
    return NameResolver::Addresses{asio::ip::make_address("192.168.50.5")};
  };
  auto r = dns.resolver(s);
  EXPECT_EQ(outcome(r->lookup("nas", Clock::now() + 5s)), "lookup nas: no such host");
  // The local target's half-time fallback would come only after the test's safety net.
  auto local = std::async(std::launch::async, [&] { return r->lookup("nas", farDeadline(), {}, Fallback::system); });
  ASSERT_EQ(local.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome(local.get()), "192.168.50.5");
}

// Servers that never answer: a local target's lookup asks the system's resolver after the
// first try, not when c-ares gives up (after all three tries, past the caller's limit).
TEST(NameResolver, ALocalTargetAsksTheSystemWhileTheServersAreSilent) {
  FakeNameServer dns(true);
  auto s = scaledTries(dns.settings());
  s.systemLookup = [](const std::string&) -> Result<NameResolver::Addresses> {
    return NameResolver::Addresses{asio::ip::make_address("192.168.50.5")};
  };
  auto r = dns.resolver(s);
  EXPECT_EQ(outcome(r->lookup("nas", Clock::now() + kScaledShortestLimit, {}, Fallback::system)), "192.168.50.5");
  EXPECT_GE(dns.asked("nas"), 1);
  EXPECT_EQ(outcome(r->lookup("relay.test", Clock::now() + kScaledShortestLimit)), "lookup relay.test: i/o timeout");
  EXPECT_EQ(r->stats().systemLookups, 1u);
}

// A lookup started after resolv.conf changed does not join the query still running under the
// old configuration: it asks anew (here the server has begun to answer meanwhile).
TEST(NameResolver, ALookupAfterAConfigurationChangeAsksAnew) {
  FakeNameServer dns;
  dns.answer("relay.test", "127.0.0.9");
  dns.silence("relay.test");
  std::promise<std::string> oldResult;  // outlives the resolver, which may answer it at its end
  auto r = dns.resolver();
  auto old = r->start("relay.test", farDeadline(), [&](Result<NameResolver::Addresses> got) { oldResult.set_value(outcome(got)); });
  ASSERT_TRUE(dns.waitAsked("relay.test", 10s));
  dns.speak("relay.test");
  dns.writeResolvConf("nameserver 127.0.0.1\n");  // the network moved
  EXPECT_EQ(outcome(r->lookup("relay.test", Clock::now() + 5s)), "127.0.0.9");
  EXPECT_EQ(r->stats().channelsMade, 2u);
  auto pending = oldResult.get_future();
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);  // the old query's caller waits on
  old.cancel();
  EXPECT_EQ(pending.get(), "lookup relay.test: operation was canceled");
}

// A caller that joined a running query and still has time when that query fails asks again,
// while the query's first caller, whose own query it was, gets the failure.
TEST(NameResolver, ALateCallerAsksAgainWhenTheQueryItJoinedFails) {
  FakeNameServer dns;
  dns.answer("relay.test", "127.0.0.9");
  dns.silence("relay.test");
  auto s = dns.settings();
  s.tryTimeout = 300ms;  // one try: c-ares gives the query up at 300 ms
  std::promise<std::string> firstResult;  // outlives the resolver
  auto r = dns.resolver(s);
  auto first = r->start("relay.test", farDeadline(), [&](Result<NameResolver::Addresses> got) { firstResult.set_value(outcome(got)); });
  ASSERT_TRUE(dns.waitAsked("relay.test", 10s));
  dns.speak("relay.test");
  // Joins the running query (on a machine slower than its 300 ms it starts a query of its own
  // and gets the same answer).
  EXPECT_EQ(outcome(r->lookup("relay.test", farDeadline())), "127.0.0.9");
  auto got = firstResult.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), "lookup relay.test: i/o timeout");
}

// A server that answers A and never AAAA: the A answer is not lost. The other family is
// waited for until the caller's deadline at the latest, or for `otherFamilyWait`.
TEST(NameResolver, AnAnswerOfOneFamilyIsNotLostToTheOther) {
  FakeNameServer dns;
  dns.answer("half.test", "192.168.1.20");
  dns.silence("half.test", testing::kTypeAAAA);

  auto s = dns.settings();
  s.otherFamilyWait = std::chrono::hours(1);
  auto patient = dns.resolver(s);
  auto atDeadline = patient->lookup("half.test", Clock::now() + 300ms);
  EXPECT_EQ(outcome(atDeadline), "192.168.1.20");

  s.otherFamilyWait = 50ms;
  auto r = dns.resolver(s);
  auto pending = std::async(std::launch::async, [&] { return r->lookup("half.test", farDeadline()); });
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);  // a safety net; the deadline is a minute away
  EXPECT_EQ(outcome(pending.get()), "192.168.1.20");
}

TEST(NameResolver, AStopAbandonsABlockingLookupAtOnce) {
  FakeNameServer dns(true);
  auto r = dns.resolver();
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return r->lookup("relay.test", farDeadline(), stop.get_token()); });
  ASSERT_TRUE(dns.waitAsked("relay.test", 10s));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);  // a safety net; the deadline is a minute away
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup relay.test: operation was canceled");
  EXPECT_TRUE(got.error().is(kLookupCanceled));

  // A stop requested before the call: no lookup at all.
  auto early = r->lookup("other.test", farDeadline(), stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(kLookupCanceled));
  EXPECT_EQ(dns.asked("other.test"), 0);
}

// One lookup hanging on a name the server ignores holds up no other: they all run at once,
// on the one channel.
TEST(NameResolver, AHangingLookupHoldsUpNoOther) {
  FakeNameServer dns;
  dns.silence("black.test");
  dns.answer("relay.test", "127.0.0.9");
  auto r = dns.resolver();

  std::promise<Result<NameResolver::Addresses>> hung;
  auto hungResult = hung.get_future();
  auto lookup = r->start("black.test", farDeadline(), [&](Result<NameResolver::Addresses> res) { hung.set_value(std::move(res)); });
  ASSERT_TRUE(dns.waitAsked("black.test", 10s));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(r->lookup("relay.test", farDeadline())), "127.0.0.9");
  EXPECT_EQ(hungResult.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(r->stats().channelsMade, 1u);

  lookup.cancel();
  ASSERT_EQ(hungResult.wait_for(0s), std::future_status::ready);  // the callback ran in cancel()
  EXPECT_TRUE(hungResult.get().error().is(kLookupCanceled));
  lookup.cancel();  // once only
}

// Five hundred concurrent lookups of one name are one query per family; each caller keeps its
// own deadline and its own cancel.
TEST(NameResolver, ConcurrentLookupsOfOneNameShareOneQuery) {
  constexpr int kCallers = 500;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Result<NameResolver::Addresses>>> results(kCallers);
  FakeNameServer dns;
  dns.silence("crowd.test");
  auto r = dns.resolver();  // gone first: its thread runs callbacks that use the above
  std::vector<NameResolver::Lookup> lookups;
  for (int i = 0; i < kCallers; ++i) {
    const auto deadline = i == 0 ? Clock::now() + 200ms : farDeadline();
    lookups.push_back(r->start("crowd.test", deadline, [&, i](Result<NameResolver::Addresses> res) {
      std::lock_guard lock(mu);
      results[i] = std::move(res);
      cv.notify_all();
    }));
  }
  {
    // The first caller's deadline ends its wait alone.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return results[0].has_value(); }));
    EXPECT_TRUE(results[0]->error().is(kLookupTimeout));
    for (int i = 1; i < kCallers; ++i) EXPECT_FALSE(results[i].has_value()) << i;
  }
  EXPECT_EQ(dns.asked("crowd.test", testing::kTypeA), 1);
  EXPECT_EQ(dns.asked("crowd.test", testing::kTypeAAAA), 1);
  EXPECT_EQ(r->stats().queries, 2u);
  lookups[7].cancel();
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(results[7].has_value());
    EXPECT_TRUE(results[7]->error().is(kLookupCanceled));
    EXPECT_FALSE(results[8].has_value());
  }
  for (auto& l : lookups) l.cancel();
  std::lock_guard lock(mu);
  for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(results[i].has_value()) << i;
}

// One channel and one reading of the hosts file serve every lookup until a file changes.
TEST(NameResolver, TheConfigurationIsReadOnceAndAgainWhenItChanges) {
  FakeNameServer dns;
  dns.writeResolvConf("search a.test\noptions ndots:1\n");
  dns.writeHosts("10.0.0.1 box.test\n");
  dns.answer("relay.test", "127.0.0.9");
  auto r = dns.resolver();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(outcome(r->lookup(i % 2 ? "box.test" : "relay.test", farDeadline())),
              i % 2 ? "10.0.0.1" : "127.0.0.9");
  }
  EXPECT_EQ(r->lookup("plain", farDeadline()).error().message(), "lookup plain: no such host");
  EXPECT_GE(dns.asked("plain.a.test"), 1);  // the search domain of the file read
  EXPECT_EQ(r->stats().channelsMade, 1u);
  EXPECT_EQ(r->stats().hostsLoads, 1u);

  dns.writeResolvConf("search b.test\noptions ndots:1\n");
  dns.writeHosts("10.0.0.2 box.test\n");
  EXPECT_EQ(r->lookup("plain", farDeadline()).error().message(), "lookup plain: no such host");
  EXPECT_GE(dns.asked("plain.b.test"), 1);
  EXPECT_EQ(outcome(r->lookup("box.test", farDeadline())), "10.0.0.2");
  EXPECT_EQ(r->stats().channelsMade, 2u);
  EXPECT_EQ(r->stats().hostsLoads, 2u);
}

TEST(NameResolver, CoroutineLookupsCompleteOnTheCallersExecutorAndEndOnTheirCancel) {
  FakeNameServer dns;
  dns.silence("black.test");
  dns.answer("relay.test", "127.0.0.9");
  auto r = dns.resolver();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  Signal cancel;
  auto hung = asio::co_spawn(io, lookupAsync(*r, "black.test", farDeadline(), &cancel), asio::use_future);
  auto found = asio::co_spawn(io, lookupAsync(*r, "relay.test", farDeadline()), asio::use_future);
  ASSERT_EQ(found.wait_for(20s), std::future_status::ready);
  auto f = found.get();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(texts(*f), std::vector<std::string>{"127.0.0.9"});

  ASSERT_TRUE(dns.waitAsked("black.test", 10s));
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
  cancel.fire();
  ASSERT_EQ(hung.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(hung.get().error().message(), "lookup black.test: operation was canceled");

  // A cancel that fired before the lookup began ends it at once, and a deadline ends the rest.
  auto late = asio::co_spawn(io, lookupAsync(*r, "black.test", farDeadline(), &cancel), asio::use_future);
  ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(late.get().error().is(kLookupCanceled));
  auto timed = asio::co_spawn(io, lookupAsync(*r, "black.test", Clock::now() + 100ms), asio::use_future);
  ASSERT_EQ(timed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(timed.get().error().is(kLookupTimeout));

  work.reset();
  runner.join();
}

// A resolver going away cancels what it still has, so nobody waits on a resolver that is gone.
TEST(NameResolver, DestroyingTheResolverCancelsItsLookups) {
  FakeNameServer dns(true);
  auto r = dns.resolver();
  std::promise<Result<NameResolver::Addresses>> hung;
  auto result = hung.get_future();
  r->start("relay.test", farDeadline(), [&](Result<NameResolver::Addresses> res) { hung.set_value(std::move(res)); });
  ASSERT_TRUE(dns.waitAsked("relay.test", 10s));
  r.reset();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(result.get().error().is(kLookupCanceled));
}

// Names of the local network the name servers do not have: a local target's lookup goes on
// to the system's resolver, straight away for ".local"; other lookups do not.
TEST(NameResolver, ALocalTargetsNameGoesOnToTheSystemsResolver) {
  FakeNameServer dns;
  dns.silence("bds.local");
  dns.answer("relay.test", "127.0.0.9");
  dns.respond("broken", 2);  // SERVFAIL: the servers cannot answer it
  auto s = dns.settings();
  auto systemCalls = std::make_shared<std::atomic<int>>(0);  // the resolver's threads may outlive the test
  s.systemLookup = [systemCalls](const std::string& host) -> Result<NameResolver::Addresses> {
    ++*systemCalls;
    if (host == "bds.local" || host == "nas" || host == "broken") return NameResolver::Addresses{asio::ip::make_address("192.168.50.5")};
    return fail("no such host");
  };
  auto r = dns.resolver(s);

  EXPECT_EQ(outcome(r->lookup("nas", farDeadline(), {}, Fallback::system)), "192.168.50.5");
  EXPECT_GE(dns.asked("nas"), 1);  // the name servers first
  EXPECT_EQ(outcome(r->lookup("bds.local", farDeadline(), {}, Fallback::system)), "192.168.50.5");
  EXPECT_EQ(dns.asked("bds.local"), 0);
  EXPECT_EQ(outcome(r->lookup("broken", farDeadline(), {}, Fallback::system)), "192.168.50.5");
  EXPECT_GE(dns.asked("broken"), 1);
  EXPECT_EQ(outcome(r->lookup("gone", farDeadline(), {}, Fallback::system)), "lookup gone: no such host");
  // What the name servers answer needs nothing more.
  EXPECT_EQ(outcome(r->lookup("relay.test", farDeadline(), {}, Fallback::system)), "127.0.0.9");
  EXPECT_EQ(*systemCalls, 4);

  // Without the fallback: the servers' answer, or their silence until the deadline.
  EXPECT_EQ(outcome(r->lookup("nas", farDeadline())), "lookup nas: no such host");
  EXPECT_EQ(outcome(r->lookup("broken", farDeadline())), "lookup broken: server misbehaving");
  EXPECT_EQ(outcome(r->lookup("bds.local", Clock::now() + 200ms)), "lookup bds.local: i/o timeout");
  EXPECT_EQ(*systemCalls, 4);
  EXPECT_EQ(r->stats().systemLookups, 4u);
}

// The system's resolver may hang: its caller goes at its deadline or cancel, the thread's late
// answer is dropped, and other local names are looked up meanwhile.
TEST(NameResolver, AHangingSystemLookupIsLeftBehind) {
  FakeNameServer dns;
  // Shared with the resolver's threads, which may outlive the test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int hanging = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto& [mu, cv, release, hanging] = *gate;
  auto s = dns.settings();
  s.systemLookup = [gate](const std::string& host) -> Result<NameResolver::Addresses> {
    if (host == "slow.local") {
      std::unique_lock lock(gate->mu);
      ++gate->hanging;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->release; });
    }
    return NameResolver::Addresses{asio::ip::make_address("192.168.50.6")};
  };
  auto r = dns.resolver(s);

  EXPECT_EQ(outcome(r->lookup("slow.local", Clock::now() + 200ms, {}, Fallback::system)),
            "lookup slow.local: i/o timeout");
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return r->lookup("slow.local", farDeadline(), stop.get_token(), Fallback::system);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return hanging > 0; }));
  }
  EXPECT_EQ(outcome(r->lookup("printer.local", farDeadline(), {}, Fallback::system)), "192.168.50.6");
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);  // a safety net; the deadline is a minute away
  EXPECT_EQ(outcome(pending.get()), "lookup slow.local: operation was canceled");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(hanging, 1);  // both callers waited on the one call
    release = true;
  }
  cv.notify_all();
  // Released, the call answers nobody who left; the next lookup gets the name (from that call
  // or from one of its own).
  EXPECT_EQ(outcome(r->lookup("slow.local", farDeadline(), {}, Fallback::system)), "192.168.50.6");
}

// System lookups whose callers all left do not count against the limit of concurrent calls:
// another local name is looked up at once, until the ceiling on all threads.
TEST(NameResolver, AbandonedSystemLookupsKeepNoNameWaiting) {
  FakeNameServer dns;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int hanging = 0;
    int gaveUp = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto s = dns.settings();
  s.systemThreads = 2;
  s.systemThreadCeiling = 3;
  s.systemLookup = [gate](const std::string& host) -> Result<NameResolver::Addresses> {
    if (host.starts_with("hang")) {
      std::unique_lock lock(gate->mu);
      ++gate->hanging;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->release; });
    }
    return NameResolver::Addresses{asio::ip::make_address("192.168.50.6")};
  };
  auto r = dns.resolver(s);
  int named = 0;
  auto hang = [&](int n) {
    for (int i = 0; i < n; ++i) {
      r->start("hang" + std::to_string(named++) + ".local", Clock::now() + 50ms,
               [gate](Result<NameResolver::Addresses>) {
                 std::lock_guard lock(gate->mu);
                 ++gate->gaveUp;
                 gate->cv.notify_all();
               },
               Fallback::system);
    }
  };
  auto waitHanging = [&](int n) {
    std::unique_lock lock(gate->mu);
    return gate->cv.wait_for(lock, 10s, [&] { return gate->hanging == n && gate->gaveUp == n; });
  };
  hang(2);
  ASSERT_TRUE(waitHanging(2));  // both calls hang, both callers have gone
  EXPECT_EQ(outcome(r->lookup("printer.local", Clock::now() + 5s, {}, Fallback::system)), "192.168.50.6");
  hang(1);
  ASSERT_TRUE(waitHanging(3));
  // Three threads hang: the ceiling. A new name waits in line for one of them.
  EXPECT_EQ(outcome(r->lookup("scanner.local", Clock::now() + 200ms, {}, Fallback::system)),
            "lookup scanner.local: i/o timeout");
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(outcome(r->lookup("scanner.local", farDeadline(), {}, Fallback::system)), "192.168.50.6");
}

// The real system resolver behind the fallback: a name of the system's hosts file that the
// resolver's own hosts file and name server do not have.
TEST(NameResolver, TheFallbackReachesGetaddrinfo) {
  auto [name, ip] = testing::otherSystemHostsName();
  if (name.empty()) GTEST_SKIP() << "the system's hosts file lists no other name";
  FakeNameServer dns;
  auto r = dns.resolver();
  auto found = r->lookup(name, farDeadline(), {}, Fallback::system);
  ASSERT_TRUE(found) << found.error().message();
  auto ips = texts(*found);
  EXPECT_NE(std::find(ips.begin(), ips.end(), ip), ips.end());
  EXPECT_EQ(outcome(r->lookup(name, farDeadline())), "lookup " + name + ": no such host");
}

}  // namespace
}  // namespace vdft::platform
