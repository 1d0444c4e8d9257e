// Name lookups: answers from a name server and from the hosts file, and the lookups a
// silent name server leaves hanging, which end at their deadline or at once on a cancel and
// hold up no other lookup.
#include <gtest/gtest.h>

#include <algorithm>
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

// Far enough that only a cancel, or a fault, ends a lookup the server ignores within the
// tests' safety nets (20 s), near enough that a fault fails the test instead of hanging it.
Clock::time_point farDeadline() { return Clock::now() + 60s; }

std::vector<std::string> texts(const NameResolver::Addresses& a) {
  std::vector<std::string> out;
  for (const auto& ip : a) out.push_back(ip.to_string());
  return out;
}

TEST(NameResolver, AnswersFromTheServerAndTheHostsFile) {
  FakeNameServer dns;
  dns.answer("relay.test", "127.0.0.9");
  dns.silence("localhost");  // the hosts file must answer it before the server is asked
  auto r = dns.resolver();

  auto found = r->lookup("relay.test", farDeadline());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(texts(*found), std::vector<std::string>{"127.0.0.9"});

  auto missing = r->lookup("missing.test", farDeadline());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lookup missing.test: no such host");

  // Address literals need nobody.
  auto literal = r->lookup("10.1.2.3", farDeadline());
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(texts(*literal), std::vector<std::string>{"10.1.2.3"});

  if (!testing::hostsFileHasLocalhost()) GTEST_SKIP() << "the hosts file has no localhost";
  auto local = r->lookup("localhost", Clock::now() + 30s);
  ASSERT_TRUE(local) << local.error().message();
  auto ips = texts(*local);
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  EXPECT_EQ(dns.asked("localhost"), 0);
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

TEST(NameResolver, ASilentServerEndsALookupAtItsDeadline) {
  FakeNameServer dns(true);
  auto r = dns.resolver();
  auto got = r->lookup("relay.test", Clock::now() + 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup relay.test: i/o timeout");
  EXPECT_TRUE(got.error().is(kLookupTimeout));
  EXPECT_GE(dns.asked("relay.test"), 1);  // the server was asked, and never answered
  // The lookup's channel, and with it its socket, is gone too.
  EXPECT_TRUE(testing::eventually([&] { return r->openChannels() == 0; }, 10s));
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
  EXPECT_TRUE(testing::eventually([&] { return r->openChannels() == 0; }, 10s));

  // A stop requested before the call: no lookup at all.
  auto early = r->lookup("other.test", farDeadline(), stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(kLookupCanceled));
}

// One lookup hanging on a name the server ignores holds up no other: they all run at once.
TEST(NameResolver, AHangingLookupHoldsUpNoOther) {
  FakeNameServer dns;
  dns.silence("black.test");
  dns.answer("relay.test", "127.0.0.9");
  auto r = dns.resolver();

  std::promise<Result<NameResolver::Addresses>> hung;
  auto hungResult = hung.get_future();
  auto lookup = r->start("black.test", farDeadline(), [&](Result<NameResolver::Addresses> res) { hung.set_value(std::move(res)); });
  ASSERT_TRUE(dns.waitAsked("black.test", 10s));

  for (int i = 0; i < 3; ++i) {
    auto found = r->lookup("relay.test", farDeadline());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(texts(*found), std::vector<std::string>{"127.0.0.9"});
  }
  EXPECT_EQ(hungResult.wait_for(0s), std::future_status::timeout);
  // Only the hung lookup keeps a channel (an answered one closes right after its answer).
  EXPECT_TRUE(testing::eventually([&] { return r->openChannels() == 1; }, 10s));

  lookup.cancel();
  ASSERT_EQ(hungResult.wait_for(0s), std::future_status::ready);  // the callback ran in cancel()
  EXPECT_TRUE(hungResult.get().error().is(kLookupCanceled));
  lookup.cancel();  // once only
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

}  // namespace
}  // namespace vdft::platform
