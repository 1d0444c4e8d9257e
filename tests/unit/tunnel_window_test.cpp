// Credit window rules.
#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "tunnel/frame.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/window.hpp"

namespace vdft::tunnel {
namespace {

Bytes creditBytes(std::uint32_t b, std::uint32_t f) {
  auto c = Window::credit(b, f);
  return Bytes(c.begin(), c.end());
}

TEST(TunnelWindow, ConsumeBoundsAndFrameCredit) {
  Window w;
  EXPECT_FALSE(w.consume(0));
  EXPECT_FALSE(w.consume(16'385));
  EXPECT_TRUE(w.consume(16'384));
  EXPECT_EQ(w.bytes(), 1'032'192);
  EXPECT_EQ(w.frames(), 127);

  Window small;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(small.consume(1));
  EXPECT_FALSE(small.consume(1));  // bytes remain, frames do not
  EXPECT_EQ(small.bytes(), 1'048'448);
  EXPECT_TRUE(small.add(creditBytes(1, 1)));
  EXPECT_TRUE(small.consume(1));
  EXPECT_FALSE(small.consume(1));
}

TEST(TunnelWindow, AddRefusals) {
  Window w;
  ASSERT_TRUE(w.consume(16'384));
  ASSERT_TRUE(w.consume(16'384));  // room: 32768 bytes, 2 frames
  struct Case {
    const char* name;
    Bytes payload;
  };
  std::vector<Case> refused = {
      {"7 bytes", Bytes(7, 0)},
      {"9 bytes", Bytes(9, 0)},
      {"zero bytes credit", creditBytes(0, 1)},
      {"zero frame credit", creditBytes(10, 0)},
      {"more frames than bytes", creditBytes(2, 3)},
      {"over the byte limit", creditBytes(32'769, 1)},
      {"over the frame limit", creditBytes(100, 3)},
      {"u32 wrap", creditBytes(0xFFFFFFFF, 1)},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(w.add(c.payload));
    EXPECT_EQ(w.bytes(), 1'048'576 - 32'768);
    EXPECT_EQ(w.frames(), 126);
  }
  EXPECT_TRUE(w.add(creditBytes(32'768, 2)));
  EXPECT_EQ(w.bytes(), 1'048'576);
  EXPECT_EQ(w.frames(), 128);
}

TEST(TunnelWindow, TakeWaitsForCreditAndCancels) {
  auto strand = asio::make_strand(ioContext());
  Window w;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(w.consume(1));  // no frame credit left
  Signal connDone, workerDone;
  // Out-of-range takes return false at once, even on an exhausted window.
  EXPECT_FALSE(asio::co_spawn(strand, w.take(0, &connDone, &workerDone), asio::use_future).get());
  EXPECT_FALSE(asio::co_spawn(strand, w.take(16'385, &connDone, &workerDone), asio::use_future).get());

  auto blocked = asio::co_spawn(strand, w.take(100, &connDone, &workerDone), asio::use_future);
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(w.add(creditBytes(1, 2)));  // refused: wakes nobody usefully
  EXPECT_TRUE(w.add(creditBytes(100, 1)));
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(w.frames(), 0);

  auto cancelled = asio::co_spawn(strand, w.take(1, &connDone, &workerDone), asio::use_future);
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  workerDone.fire();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
}

}  // namespace
}  // namespace vdft::tunnel
