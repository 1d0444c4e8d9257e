#include "tunnel/send_scheduler.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vdft::tunnel {
namespace {

SendItem frame(std::uint8_t type, std::uint32_t id, std::size_t bytes) {
  return SendItem{type, id, Bytes(bytes, 0x5a), {}, nullptr};
}

// "d3:16384" = data for connection 3 with 16,384 bytes; "c3" close; "h3" half-close;
// "w3" window update; "u9" datagram of flow 9; "p" ping.
std::string name(const SendItem& it) {
  switch (it.msgType) {
    case msgData: return "d" + std::to_string(it.connID) + ":" + std::to_string(it.data.size());
    case msgClose: return "c" + std::to_string(it.connID);
    case msgHalfClose: return "h" + std::to_string(it.connID);
    case msgWindowUpdate: return "w" + std::to_string(it.connID);
    case msgUDPData: return "u" + std::to_string(it.connID);
    case msgPing: return "p";
    default: return "?";
  }
}

std::vector<std::string> drain(SendScheduler& s, std::size_t max = 1000) {
  std::vector<std::string> out;
  SendItem it;
  while (out.size() < max && s.pop(it)) out.push_back(name(it));
  return out;
}

constexpr std::size_t kBulk = 16384;

struct OrderCase {
  const char* what;
  std::vector<SendItem> pushes;
  std::vector<std::string> want;
};

TEST(SendScheduler, Order) {
  std::vector<OrderCase> cases;
  cases.push_back({"pings, then window updates, then datagrams, then TCP data",
                   [] {
                     std::vector<SendItem> v;
                     v.push_back(frame(msgData, 1, kBulk));
                     v.push_back(frame(msgUDPData, 9, 100));
                     v.push_back(frame(msgWindowUpdate, 2, 8));
                     v.push_back(frame(msgPing, 0, 0));
                     return v;
                   }(),
                   {"p", "w2", "u9", "d1:16384"}});
  cases.push_back({"one connection's frames keep their order; its close follows its data",
                   [] {
                     std::vector<SendItem> v;
                     v.push_back(frame(msgData, 1, 10));
                     v.push_back(frame(msgData, 1, 20));
                     v.push_back(frame(msgHalfClose, 1, 0));
                     v.push_back(frame(msgData, 1, 30));
                     v.push_back(frame(msgClose, 1, 0));
                     return v;
                   }(),
                   {"d1:10", "d1:20", "h1", "d1:30", "c1"}});
  cases.push_back({"a small message is not behind another connection's backlog",
                   [] {
                     std::vector<SendItem> v;
                     for (int i = 0; i < 8; ++i) v.push_back(frame(msgData, 1, kBulk));
                     v.push_back(frame(msgData, 2, 1));
                     return v;
                   }(),
                   // Connection 1 was first and gets its quantum (one full frame); then 2.
                   {"d1:16384", "d2:1", "d1:16384", "d1:16384", "d1:16384", "d1:16384", "d1:16384",
                    "d1:16384", "d1:16384"}});
  cases.push_back({"a close with nothing queued before it goes at once",
                   [] {
                     std::vector<SendItem> v;
                     for (int i = 0; i < 4; ++i) v.push_back(frame(msgData, 1, kBulk));
                     v.push_back(frame(msgClose, 5, 0));
                     return v;
                   }(),
                   {"d1:16384", "c5", "d1:16384", "d1:16384", "d1:16384"}});
  for (auto& c : cases) {
    SendScheduler s;
    for (auto& it : c.pushes) s.push(std::move(it));
    EXPECT_EQ(drain(s), c.want) << c.what;
    EXPECT_TRUE(s.empty()) << c.what;
    EXPECT_EQ(s.reliable(), 0u) << c.what;
    EXPECT_EQ(s.activeConnections(), 0u) << c.what;
  }
}

TEST(SendScheduler, SmallMessageArrivingDuringABacklogWaitsForAtMostOneFrame) {
  SendScheduler s;
  for (int i = 0; i < 64; ++i) s.push(frame(msgData, 1, kBulk));
  SendItem it;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.pop(it));
  s.push(frame(msgData, 2, 1));
  auto next = drain(s, 2);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_TRUE(next[0] == "d2:1" || next[1] == "d2:1") << next[0] << " " << next[1];
}

TEST(SendScheduler, TwoBulkConnectionsShareByBytes) {
  // Frames of different sizes: fairness is by bytes, not by frames.
  SendScheduler s;
  for (int i = 0; i < 400; ++i) s.push(frame(msgData, 1, kBulk));
  for (int i = 0; i < 1600; ++i) s.push(frame(msgData, 2, 4096));
  std::map<std::uint32_t, std::int64_t> bytes;
  SendItem it;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(s.pop(it));
    bytes[it.connID] += static_cast<std::int64_t>(it.data.size());
    // At every point the two are within one quantum (plus the frame just taken) of each other.
    ASSERT_LE(std::abs(bytes[1] - bytes[2]), SendScheduler::kDefaultQuantum + static_cast<std::int64_t>(kBulk))
        << "after " << i + 1 << " frames";
  }
  EXPECT_GT(bytes[1], 0);
  EXPECT_GT(bytes[2], 0);
}

TEST(SendScheduler, AConnectionSendingALittleAtATimeDoesNotStarveABulkOne) {
  // Connection 2 refills each time a frame has gone; it is a new flow only once, so from then
  // on the two share by bytes.
  SendScheduler s;
  for (int i = 0; i < 100; ++i) s.push(frame(msgData, 1, kBulk));
  std::map<std::uint32_t, std::int64_t> bytes;
  SendItem it;
  for (int i = 0; i < 400; ++i) {
    s.push(frame(msgData, 2, 1000));
    ASSERT_TRUE(s.pop(it));
    bytes[it.connID] += static_cast<std::int64_t>(it.data.size());
  }
  const double share = static_cast<double>(bytes[1]) / static_cast<double>(bytes[1] + bytes[2]);
  EXPECT_GT(share, 0.4) << bytes[1] << " / " << bytes[2];
  EXPECT_LT(share, 0.6) << bytes[1] << " / " << bytes[2];
}

TEST(SendScheduler, DatagramsGoFirstButLeaveTcpAShare) {
  SendScheduler s;
  for (int i = 0; i < 4; ++i) s.push(frame(msgData, 1, kBulk));
  for (int i = 0; i < 2000; ++i) s.push(frame(msgUDPData, 9, 1000));
  auto order = drain(s, 200);
  // Datagrams lead; after a run of them one TCP frame goes.
  EXPECT_EQ(order.front(), "u9");
  std::size_t firstTcp = 0;
  while (firstTcp < order.size() && order[firstTcp] != "d1:16384") ++firstTcp;
  ASSERT_LT(firstTcp, order.size());
  EXPECT_GE(static_cast<std::int64_t>(firstTcp) * 1009, SendScheduler::kDefaultDatagramRun);
  EXPECT_LE(static_cast<std::int64_t>(firstTcp - 1) * 1009, SendScheduler::kDefaultDatagramRun);
}

TEST(SendScheduler, FramesPutBackLeadAgainInTheirOrder) {
  SendScheduler s;
  s.push(frame(msgData, 1, 10));
  s.push(frame(msgData, 1, 20));
  s.push(frame(msgData, 2, 30));
  s.push(frame(msgClose, 1, 0));
  s.push(frame(msgUDPData, 9, 100));
  s.push(frame(msgWindowUpdate, 3, 8));
  std::vector<SendItem> taken(6);
  for (auto& t : taken) ASSERT_TRUE(s.pop(t));
  std::vector<std::string> first;
  for (auto& t : taken) first.push_back(name(t));
  // The writer wrote the first two and gives the rest back, last first.
  for (std::size_t i = taken.size(); i > 2; --i) s.unpop(std::move(taken[i - 1]));
  EXPECT_EQ(s.reliable(), 4u);  // three of connection 1, one of 2
  // Each connection's frames come again in their order (across connections the round goes on).
  auto again = drain(s);
  auto of = [](const std::vector<std::string>& v, char conn) {
    std::vector<std::string> out;
    for (auto& n : v)
      if (n.size() > 1 && n[1] == conn) out.push_back(n);
    return out;
  };
  std::vector<std::string> rest(first.begin() + 2, first.end());
  EXPECT_EQ(again.size(), rest.size());
  for (char conn : {'1', '2', '3', '9'}) EXPECT_EQ(of(again, conn), of(rest, conn)) << conn;
  // A frame queued after the put-back of a connection's frames still follows them.
  SendScheduler t;
  t.push(frame(msgData, 1, 10));
  t.push(frame(msgData, 1, 20));
  SendItem a, b;
  ASSERT_TRUE(t.pop(a));
  ASSERT_TRUE(t.pop(b));
  EXPECT_FALSE(t.pop(a = SendItem{}));
  t.push(frame(msgClose, 1, 0));
  t.unpop(std::move(b));
  EXPECT_EQ(drain(t), (std::vector<std::string>{"d1:20", "c1"}));
}

TEST(SendScheduler, OldestDatagramMakesRoom) {
  SendScheduler s;
  s.push(frame(msgUDPData, 1, 1));
  s.push(frame(msgUDPData, 2, 1));
  SendItem it;
  ASSERT_TRUE(s.popOldestDatagram(it));
  EXPECT_EQ(it.connID, 1u);
  EXPECT_EQ(s.datagrams(), 1u);
  EXPECT_EQ(drain(s), std::vector<std::string>{"u2"});
  EXPECT_FALSE(s.popOldestDatagram(it));
}

}  // namespace
}  // namespace vdft::tunnel
