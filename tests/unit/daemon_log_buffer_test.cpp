#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/signal.hpp"
#include "daemon/log_buffer.hpp"
#include "support/process_log.hpp"

using namespace std::chrono_literals;

namespace vdft::daemon {
namespace {

using LogCapture = test::ProcessLogLines;

// Takes what is queued at this moment and returns, so it can be called between appends on the same
// thread.
std::vector<std::string> drain(LogQueue& q) {
  std::vector<std::string> out;
  while (auto line = q.tryNext()) out.push_back(*line);
  return out;
}

TEST(LogBuffer, KeepsTheLast500Lines) {
  LogBuffer buf;
  for (int i = 1; i <= 501; ++i) buf.append("line " + std::to_string(i));
  auto all = buf.snapshot(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 501");
  EXPECT_EQ(buf.snapshot(-3).size(), 500u);
}

TEST(LogBuffer, SnapshotTail) {
  LogBuffer buf;
  for (const char* l : {"a", "b", "c"}) buf.append(l);
  // Zero and negative counts ask for everything, and a count above the number of stored lines is
  // cut to it.
  struct Case { int n; std::vector<std::string> want; };
  for (const auto& c : std::vector<Case>{
           {0, {"a", "b", "c"}},
           {-1, {"a", "b", "c"}},
           {1, {"c"}},
           {2, {"b", "c"}},
           {3, {"a", "b", "c"}},
           {10, {"a", "b", "c"}},
       }) {
    EXPECT_EQ(buf.snapshot(c.n), c.want) << "n=" << c.n;
  }
  // A snapshot is a copy: later lines do not change it.
  auto snap = buf.snapshot(0);
  buf.append("d");
  EXPECT_EQ(snap.size(), 3u);
}

TEST(LogBuffer, LinesAreStoredUnchanged) {
  LogBuffer buf;
  buf.append("[Survival TCP] connected");
  buf.append("");
  buf.append("  spaced  ");
  EXPECT_EQ(buf.snapshot(0), (std::vector<std::string>{"[Survival TCP] connected", "", "  spaced  "}));
}

TEST(LogBuffer, SlowFollowerLosesLinesWithoutBlockingOthers) {
  LogBuffer buf;
  buf.append("before subscribing");
  auto stuck = buf.subscribe();
  auto reader = buf.subscribe();
  std::vector<std::string> readerGot;
  for (int i = 0; i < 1000; ++i) {
    buf.append("l" + std::to_string(i));
    // This follower keeps up, so it never misses anything.
    auto got = drain(*reader);
    readerGot.insert(readerGot.end(), got.begin(), got.end());
  }
  auto stuckGot = drain(*stuck);
  // The stuck queue fills up with l0 to l255 and then drops the other 744 lines. It keeps the
  // oldest lines, unlike the buffer, which keeps the newest.
  ASSERT_EQ(stuckGot.size(), LogBuffer::kFollowerCapacity);
  EXPECT_EQ(stuckGot.front(), "l0");
  EXPECT_EQ(stuckGot.back(), "l255");
  ASSERT_EQ(readerGot.size(), 1000u);
  EXPECT_EQ(readerGot.back(), "l999");

  // Once the slow follower has room again it receives new lines.
  buf.append("after");
  EXPECT_EQ(drain(*stuck), std::vector<std::string>{"after"});
}

TEST(LogBuffer, AppendHistoryReachesNeitherFollowersNorTheProcessLog) {
  LogCapture capture;
  auto buf = newContainerLogBuffer();
  auto follower = buf->subscribe();
  buf->appendHistory("old session line");
  buf->append("new line");
  EXPECT_EQ(buf->snapshot(0), (std::vector<std::string>{"old session line", "new line"}));
  EXPECT_EQ(drain(*follower), std::vector<std::string>{"new line"});
  EXPECT_EQ(capture.all(), std::vector<std::string>{"new line"});
}

TEST(LogBuffer, OnlyContainerBuffersMirrorToTheProcessLog) {
  LogCapture capture;
  auto plain = newLogBuffer();
  EXPECT_FALSE(plain->mirrorsToStdout());
  plain->append("plain");
  auto container = newContainerLogBuffer();
  EXPECT_TRUE(container->mirrorsToStdout());
  container->append("[sync] dashboard configuration applied");
  EXPECT_EQ(capture.all(), std::vector<std::string>{"[sync] dashboard configuration applied"});
}

// A container's log shows the session lines as one safe line each; the history and the
// followers (`vdft logs`, which sanitises on its side) keep the exact line.
TEST(LogBuffer, ContainerMirrorIsSafeTextAndTheHistoryExact) {
  LogCapture capture;
  auto container = newContainerLogBuffer();
  auto follower = container->subscribe();
  const std::string line = "[Evil\x1b]0;x\x07 TCP] HTTP 502\n2027/01/01 00:00:00 vdft daemon stopped";
  container->append(line);
  // U+FFFD for ESC, BEL and the line feed.
  const std::string shown =
      "[Evil\xEF\xBF\xBD]0;x\xEF\xBF\xBD TCP] HTTP 502\xEF\xBF\xBD" "2027/01/01 00:00:00 vdft daemon stopped";
  EXPECT_EQ(capture.all(), std::vector<std::string>{shown});
  EXPECT_EQ(container->snapshot(0), std::vector<std::string>{line});
  EXPECT_EQ(drain(*follower), std::vector<std::string>{line});
}

TEST(LogBuffer, UnsubscribedQueueKeepsItsLinesButGetsNoMore) {
  LogBuffer buf;
  auto q = buf.subscribe();
  buf.append("one");
  buf.unsubscribe(q);
  buf.append("two");
  EXPECT_EQ(drain(*q), std::vector<std::string>{"one"});
  EXPECT_EQ(buf.snapshot(0).size(), 2u);
}

TEST(LogQueue, NextWaitsForALineAndEndsWhenStopped) {
  LogBuffer buf;
  auto q = buf.subscribe();
  Signal stop;
  // The 20 ms delay lets next() begin waiting first, so the wake-up is tested and not just a
  // filled queue.
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    buf.append("late line");
  });
  auto line = q->next(stop);
  writer.join();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "late line");

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.fire();
  });
  auto none = q->next(stop);
  stopper.join();
  EXPECT_FALSE(none.has_value());
  // A fired signal also ends the wait at once when lines are still queued.
  buf.append("queued");
  EXPECT_FALSE(q->next(stop).has_value());
}

TEST(LogBuffer, ConcurrentWritersAndFollowers) {
  LogBuffer buf;
  Signal stop;
  std::vector<std::thread> followers;
  for (int f = 0; f < 3; ++f) {
    followers.emplace_back([&] {
      auto q = buf.subscribe();
      while (q->next(stop)) {
      }
      buf.unsubscribe(q);
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) buf.append(std::to_string(w) + ":" + std::to_string(i));
    });
  }
  // Followers loop until the signal, so the order is writers, signal, followers; joining the
  // followers before the signal would hang.
  for (auto& t : writers) t.join();
  stop.fire();
  for (auto& t : followers) t.join();
  // Four writers with 300 lines each make 1200 appends, well over the limit, so the buffer ends
  // exactly full.
  EXPECT_EQ(buf.snapshot(0).size(), LogBuffer::kMaxLines);
}

}  // namespace
}  // namespace vdft::daemon
