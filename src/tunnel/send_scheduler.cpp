#include "tunnel/send_scheduler.hpp"

#include <algorithm>

namespace vdft::tunnel {

SendScheduler::SendScheduler(std::int64_t quantum, std::int64_t datagramRun)
    : quantum_(quantum), datagramRun_(datagramRun) {}

void SendScheduler::push(SendItem item) {
  switch (item.msgType) {
    case msgPing: pings_.push_back(std::move(item)); return;
    case msgUDPData: datagrams_.push_back(std::move(item)); return;
    case msgWindowUpdate:
      control_.push_back(std::move(item));
      ++reliable_;
      return;
    default: break;
  }
  auto [it, inserted] = flows_.try_emplace(item.connID);
  if (inserted) {
    it->second.deficit = quantum_;
    newFlows_.push_back(item.connID);
  }
  it->second.q.push_back(std::move(item));
  ++reliable_;
  ++flowFrames_;
}

bool SendScheduler::popFlow(SendItem& out) {
  for (;;) {
    const bool fromNew = !newFlows_.empty();
    auto& list = fromNew ? newFlows_ : oldFlows_;
    if (list.empty()) return false;
    const std::uint32_t id = list.front();
    auto it = flows_.find(id);
    Flow& f = it->second;
    if (f.deficit <= 0) {
      f.deficit += quantum_;
      list.pop_front();
      oldFlows_.push_back(id);
      continue;
    }
    if (f.q.empty()) {
      list.pop_front();
      // A new flow that emptied waits among the old ones for its next turn, so a connection
      // that sends a little at a time cannot stay ahead of the others for ever.
      if (fromNew && !oldFlows_.empty()) oldFlows_.push_back(id);
      else flows_.erase(it);
      continue;
    }
    out = std::move(f.q.front());
    f.q.pop_front();
    f.deficit -= cost(out);
    --reliable_;
    --flowFrames_;
    return true;
  }
}

bool SendScheduler::pop(SendItem& out) {
  if (!pings_.empty()) {
    out = std::move(pings_.front());
    pings_.pop_front();
    return true;
  }
  if (!control_.empty()) {
    out = std::move(control_.front());
    control_.pop_front();
    --reliable_;
    return true;
  }
  const bool tcpWaiting = flowFrames_ > 0;
  if (!datagrams_.empty() && !(tcpWaiting && datagramBytesInRow_ >= datagramRun_)) {
    out = std::move(datagrams_.front());
    datagrams_.pop_front();
    datagramBytesInRow_ += cost(out);
    return true;
  }
  datagramBytesInRow_ = 0;
  if (popFlow(out)) return true;
  if (!datagrams_.empty()) {
    out = std::move(datagrams_.front());
    datagrams_.pop_front();
    return true;
  }
  return false;
}

void SendScheduler::unpop(SendItem item) {
  switch (item.msgType) {
    case msgPing: pings_.push_front(std::move(item)); return;
    case msgUDPData:
      datagramBytesInRow_ = std::max<std::int64_t>(0, datagramBytesInRow_ - cost(item));
      datagrams_.push_front(std::move(item));
      return;
    case msgWindowUpdate:
      control_.push_front(std::move(item));
      ++reliable_;
      return;
    default: break;
  }
  auto [it, inserted] = flows_.try_emplace(item.connID);
  // Its turn was under way: it leads the busy connections again (new ones still go first).
  if (inserted) oldFlows_.push_front(item.connID);
  it->second.deficit += cost(item);
  it->second.q.push_front(std::move(item));
  ++reliable_;
  ++flowFrames_;
}

bool SendScheduler::popOldestDatagram(SendItem& out) {
  if (datagrams_.empty()) return false;
  out = std::move(datagrams_.front());
  datagrams_.pop_front();
  return true;
}

}  // namespace vdft::tunnel
