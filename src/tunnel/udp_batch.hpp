// Reading every datagram that is ready on a UDP socket in one go, and sending a run of
// datagrams on a connected one: recvmmsg/sendmmsg on Linux (one system call for a whole
// batch), a plain loop of non-blocking receives or sends elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <asio/ip/udp.hpp>

namespace vdft::tunnel {

// Room for `capacity` datagrams of up to `slotSize` bytes each, reused from batch to batch.
// The slots are one allocation made on first use; pages a small datagram never touches are
// never made resident.
class DatagramBatch {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;
  static constexpr std::size_t kMaxDatagram = 65'536;
  explicit DatagramBatch(std::size_t capacity = kDefaultCapacity, std::size_t slotSize = kMaxDatagram);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Datagrams the last receiveBatch() filled in.
  std::size_t size() const { return count_; }
  std::span<const std::uint8_t> data(std::size_t i) const { return {slot(i), lengths_[i]}; }
  const asio::ip::udp::endpoint& from(std::size_t i) const { return from_[i]; }
  // The kernel's count of datagrams this socket dropped because its receive buffer was full
  // (cumulative, wraps at 2^32), when the platform reports it and enableDropCount() was set.
  std::optional<std::uint32_t> kernelDrops() const { return kernelDrops_; }

  // Asks the kernel to report its drop count with received datagrams (Linux); false where
  // the platform has no such report.
  static bool enableDropCount(asio::ip::udp::socket& socket);

 private:
  friend std::size_t receiveBatch(asio::ip::udp::socket&, DatagramBatch&, std::error_code&);
  friend std::size_t receiveBatchPortable(asio::ip::udp::socket&, DatagramBatch&, std::error_code&);
  std::uint8_t* slot(std::size_t i) const { return storage_.get() + i * slotSize_; }
  void ensureStorage();

  std::size_t capacity_;
  std::size_t slotSize_;
  std::size_t count_ = 0;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<std::size_t> lengths_;
  std::vector<asio::ip::udp::endpoint> from_;
  std::optional<std::uint32_t> kernelDrops_;
  struct Native;  // the platform's message headers, when it has a batch call
  std::unique_ptr<Native> native_;
};

// Fills `batch` with the datagrams that are ready on a non-blocking socket, in arrival order,
// without waiting. Returns how many; 0 with ec set when none could be read (would_block when
// none was ready). An error after some datagrams were read is left for the next call.
std::size_t receiveBatch(asio::ip::udp::socket& socket, DatagramBatch& batch, std::error_code& ec);
// The same with one receive per datagram: the path of platforms without a batch call.
std::size_t receiveBatchPortable(asio::ip::udp::socket& socket, DatagramBatch& batch, std::error_code& ec);

// Sends `datagrams` in order on a connected, non-blocking socket. Returns how many went out
// before the first that failed; that one's error is in ec (clear when all were sent).
// `unseen` counts errors the kernel consumed without saying which: a batch call that stops
// early reports only how many it sent, and the pending report of an earlier datagram it ran
// into is gone; the datagram it stopped at is then sent alone, successfully.
std::size_t sendBatch(asio::ip::udp::socket& socket, std::span<const std::vector<std::uint8_t>> datagrams,
                      std::error_code& ec, std::size_t& unseen);
// The same with one send per datagram (never `unseen`): the path of platforms without a batch call.
std::size_t sendBatchPortable(asio::ip::udp::socket& socket, std::span<const std::vector<std::uint8_t>> datagrams,
                              std::error_code& ec, std::size_t& unseen);

}  // namespace vdft::tunnel
