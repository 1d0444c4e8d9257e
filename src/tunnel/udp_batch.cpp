#include "tunnel/udp_batch.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

#if defined(__linux__)
#include <sys/socket.h>
#endif

namespace vdft::tunnel {

#if defined(__linux__)
struct DatagramBatch::Native {
  explicit Native(std::size_t n) : msgs(n), iovs(n), control(n * kControlSpace) {}
  static constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(std::uint32_t));
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<char> control;
};
#else
struct DatagramBatch::Native {};
#endif

DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t slotSize)
    : capacity_(capacity == 0 ? 1 : capacity), slotSize_(slotSize == 0 ? 1 : slotSize),
      lengths_(capacity_), from_(capacity_) {}

DatagramBatch::~DatagramBatch() = default;

void DatagramBatch::ensureStorage() {
  // Not value-initialised: the kernel writes what is read back.
  if (!storage_) storage_.reset(new std::uint8_t[capacity_ * slotSize_]);
}

bool DatagramBatch::enableDropCount(asio::ip::udp::socket& socket) {
#if defined(__linux__) && defined(SO_RXQ_OVFL)
  int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
#else
  (void)socket;
  return false;
#endif
}

std::size_t receiveBatchPortable(asio::ip::udp::socket& socket, DatagramBatch& batch, std::error_code& ec) {
  batch.ensureStorage();
  batch.count_ = 0;
  batch.kernelDrops_.reset();
  ec.clear();
  while (batch.count_ < batch.capacity_) {
    std::size_t i = batch.count_;
    std::error_code rec;
    std::size_t n = socket.receive_from(asio::buffer(batch.slot(i), batch.slotSize_), batch.from_[i], 0, rec);
    if (rec) {
      if (batch.count_ == 0) ec = rec;
      break;
    }
    batch.lengths_[i] = n;
    ++batch.count_;
  }
  return batch.count_;
}

std::size_t receiveBatch(asio::ip::udp::socket& socket, DatagramBatch& batch, std::error_code& ec) {
#if defined(__linux__)
  batch.ensureStorage();
  if (!batch.native_) batch.native_ = std::make_unique<DatagramBatch::Native>(batch.capacity_);
  auto& nat = *batch.native_;
  for (std::size_t i = 0; i < batch.capacity_; ++i) {
    nat.iovs[i] = iovec{batch.slot(i), batch.slotSize_};
    msghdr& h = nat.msgs[i].msg_hdr;
    std::memset(&h, 0, sizeof h);
    h.msg_name = batch.from_[i].data();
    h.msg_namelen = static_cast<socklen_t>(batch.from_[i].capacity());
    h.msg_iov = &nat.iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = nat.control.data() + i * DatagramBatch::Native::kControlSpace;
    h.msg_controllen = DatagramBatch::Native::kControlSpace;
    nat.msgs[i].msg_len = 0;
  }
  batch.count_ = 0;
  batch.kernelDrops_.reset();
  ec.clear();
  int n = ::recvmmsg(socket.native_handle(), nat.msgs.data(), static_cast<unsigned>(batch.capacity_), MSG_DONTWAIT,
                     nullptr);
  if (n < 0) {
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    msghdr& h = nat.msgs[i].msg_hdr;
    batch.lengths_[i] = nat.msgs[i].msg_len;
    batch.from_[i].resize(h.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
#if defined(SO_RXQ_OVFL)
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        batch.kernelDrops_ = drops;
      }
#endif
    }
  }
  batch.count_ = static_cast<std::size_t>(n);
  return batch.count_;
#else
  return receiveBatchPortable(socket, batch, ec);
#endif
}

std::size_t sendBatchPortable(asio::ip::udp::socket& socket, std::span<const std::vector<std::uint8_t>> datagrams,
                              std::error_code& ec, std::size_t& unseen) {
  ec.clear();
  unseen = 0;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    socket.send(asio::buffer(datagrams[i]), 0, ec);
    if (ec) return i;
  }
  return datagrams.size();
}

std::size_t sendBatch(asio::ip::udp::socket& socket, std::span<const std::vector<std::uint8_t>> datagrams,
                      std::error_code& ec, std::size_t& unseen) {
#if defined(__linux__)
  constexpr std::size_t kPerCall = 64;
  std::array<mmsghdr, kPerCall> msgs;
  std::array<iovec, kPerCall> iovs;
  ec.clear();
  unseen = 0;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(kPerCall, datagrams.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      iovs[i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, asio::error::get_system_category());
      return sent;
    }
    sent += static_cast<std::size_t>(r);
    // A short count means the next one failed, and the error is lost: sending it alone says
    // why when it fails again; when it goes out, what stopped the batch was a pending report.
    if (static_cast<std::size_t>(r) < n) {
      socket.send(asio::buffer(datagrams[sent]), 0, ec);
      if (ec) return sent;
      ++unseen;
      ++sent;
    }
  }
  return sent;
#else
  return sendBatchPortable(socket, datagrams, ec, unseen);
#endif
}

}  // namespace vdft::tunnel
