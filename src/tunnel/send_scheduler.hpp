// The order in which the worker's writer takes queued frames for the control connection.
//
// One FIFO for every relayed connection made a player's one-byte message wait behind a bulk
// connection's whole credit window. Instead: pings first, then window updates (tiny, and
// they release the relay's own sending), then UDP datagrams, then the TCP connections that
// have frames queued, in deficit round-robin by bytes. A connection that had nothing queued
// enters ahead of those that keep a backlog (as a "new" flow, for one quantum), so a small
// message waits for at most one frame of each busy connection. Frames of one connection
// (data, half-close, close) keep their order; a close therefore follows its data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "tunnel/frame.hpp"

namespace vdft::tunnel {

struct ConnState;

struct SendItem {
  std::uint8_t msgType = 0;
  std::uint32_t connID = 0;
  Bytes data;
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<ConnState> conn;  // the connection charged for a msgData's bytes
};

class SendScheduler {
 public:
  // Bytes a busy connection may send per round: one full data frame with flow control.
  static constexpr std::int64_t kDefaultQuantum = 16 * 1024 + kFrameHeaderSize;
  // Datagrams go ahead of TCP data, but after this many bytes of them in a row one TCP frame
  // goes too, so a datagram flood cannot stop the tunnel's TCP connections altogether.
  static constexpr std::int64_t kDefaultDatagramRun = 64 * 1024;

  explicit SendScheduler(std::int64_t quantum = kDefaultQuantum, std::int64_t datagramRun = kDefaultDatagramRun);

  void push(SendItem item);
  // The next frame to write; false when nothing is queued.
  bool pop(SendItem& out);
  // Puts back a frame that pop handed out and that was not written. Several go back in the
  // reverse order of their pops; each then leads its class or connection again.
  void unpop(SendItem item);

  // The oldest queued datagram, taken out (to make room for a newer one).
  bool popOldestDatagram(SendItem& out);

  std::size_t pings() const { return pings_.size(); }
  std::size_t datagrams() const { return datagrams_.size(); }
  // Frames other than pings and datagrams (the reliable queue's share of the capacity).
  std::size_t reliable() const { return reliable_; }
  bool empty() const { return pings_.empty() && datagrams_.empty() && reliable_ == 0; }
  // Connections with frames queued or still in the round.
  std::size_t activeConnections() const { return flows_.size(); }

  // Reliable frames are everything but pings and datagrams.
  static bool isReliable(std::uint8_t type) { return type != msgPing && type != msgUDPData; }

 private:
  struct Flow {
    std::deque<SendItem> q;
    std::int64_t deficit = 0;
  };
  static std::int64_t cost(const SendItem& item) {
    return static_cast<std::int64_t>(item.data.size() + kFrameHeaderSize);
  }
  bool popFlow(SendItem& out);

  std::int64_t quantum_;
  std::int64_t datagramRun_;
  std::deque<SendItem> pings_;
  std::deque<SendItem> control_;  // window updates
  std::deque<SendItem> datagrams_;
  std::unordered_map<std::uint32_t, Flow> flows_;
  // Every flow in flows_ is in exactly one of the two lists: new ones (they had nothing
  // queued) are served first, for one quantum; then a flow joins the old ones, where it
  // stays, empty or not, until its turn finds it empty.
  std::deque<std::uint32_t> newFlows_;
  std::deque<std::uint32_t> oldFlows_;
  std::size_t reliable_ = 0;
  std::size_t flowFrames_ = 0;
  std::int64_t datagramBytesInRow_ = 0;
};

}  // namespace vdft::tunnel
