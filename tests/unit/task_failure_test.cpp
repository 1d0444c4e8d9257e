// Exceptions that escape tasks running on their own: the completion every coroutine spawn
// uses, and the thread bodies that log instead of ending the process (the tunnel I/O pool,
// configuration reloads, notification deliveries).
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <stdexcept>

#include "base/task_failure.hpp"
#include "daemon/reload_tasks.hpp"
#include "notify/notify.hpp"
#include "support/process_log.hpp"
#include "tunnel/runtime.hpp"

namespace vdft {
namespace {

using namespace std::chrono_literals;

TEST(TaskFailure, EscapesAreReportedOnceWithTheirMessage) {
  std::vector<std::string> reports;
  auto done = reportEscapes([&](const std::string& what) { reports.push_back(what); });
  done(nullptr);  // ended normally: nothing to say
  done(std::make_exception_ptr(std::runtime_error("boom")));
  done(std::make_exception_ptr(42));
  EXPECT_EQ(reports, (std::vector<std::string>{"boom", "unknown exception"}));

  // A report that throws in turn goes no further (it runs on an I/O thread).
  auto throwing = reportEscapes([](const std::string&) { throw std::runtime_error("again"); });
  EXPECT_NO_THROW(throwing(std::make_exception_ptr(std::runtime_error("boom"))));
}

// A handler that throws on the shared tunnel pool is logged, and the pool keeps running the
// work after it (the thread used to leave the pool, or the process to end).
TEST(TaskFailure, TheTunnelPoolOutlivesAThrowingHandler) {
  test::ProcessLogLines logs;
  auto& io = tunnel::ioContext();
  const unsigned threads = 8;  // more than the pool has threads
  for (unsigned i = 0; i < threads; ++i) asio::post(io, [] { throw std::runtime_error("handler failed"); });
  EXPECT_TRUE(logs.waitFor("tunnel I/O: handler failed"));
  std::promise<void> ran;
  asio::post(io, [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskFailure, AThrowingReloadOrNotificationIsLogged) {
  test::ProcessLogLines logs;
  {
    daemon::TaskGroup group;
    group.spawn([] { throw std::runtime_error("reload broke"); });
    group.wait();  // returns: the task ended
  }
  EXPECT_TRUE(logs.contains("configuration reload: reload broke"));

  notify::defaultChannels().startTask([] { throw std::runtime_error("balloon broke"); });
  EXPECT_TRUE(logs.waitFor("notification: balloon broke"));
}

}  // namespace
}  // namespace vdft
