// One control connection carrying frames: a buffered single reader and a serialised writer,
// each frame write bounded by a deadline.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"
#include "tunnel/frame.hpp"

namespace vdft::tunnel {

// Writes every byte or returns the error ("i/o timeout" when the deadline cut it short).
// All uses of the socket must be on one strand.
class FramedConn {
 public:
  // Applies the control socket options (no-delay, keep-alive, 1 MiB buffers and, when
  // `unsentLimit` is above 0, at most about that many bytes waiting unsent in the kernel).
  explicit FramedConn(asio::ip::tcp::socket socket,
                      std::chrono::steady_clock::duration writeDeadline = std::chrono::seconds(5),
                      int unsentLimit = 0);

  // The next frame. Errors: code kErrEOF for a clean end between frames, kErrUnexpectedEOF
  // inside one, kErrFrameLength ("invalid frame length"), or the read error.
  asio::awaitable<Result<Frame>> recv();

  // True when recv() has a frame (or a framing error) buffered and will not read.
  bool frameReady() const { return parser_.ready(); }
  // Bytes read from the socket so far, whole frames or not.
  std::uint64_t bytesReceived() const { return received_; }

  // One whole frame.
  asio::awaitable<Status> send(std::uint8_t type, std::uint32_t connId, std::span<const std::uint8_t> payload);
  // Several whole frames already laid out as buffers, written with one gather write.
  asio::awaitable<Status> sendBuffers(const std::vector<asio::const_buffer>& buffers);
  // Writes as much of the buffers as the socket takes now, without waiting; the bytes taken.
  // The caller finishes a frame cut short (sendBuffers) before anything else goes.
  // False with the error's text in `failure` when the write failed.
  bool writeNow(const std::vector<asio::const_buffer>& buffers, std::size_t& written, std::string& failure);
  // Waits until the socket would take more, within the write deadline ("write: i/o timeout").
  asio::awaitable<Status> waitWritable();

  void close();
  asio::ip::tcp::socket& socket() { return socket_; }
  // The socket's limit on unsent data as the kernel reports it (0: none).
  Result<int> unsentLimit();
  // The read buffer's size (it grows with bulk transfers and shrinks when they end).
  std::size_t readBufferSize() const { return parser_.capacity(); }

 private:
  asio::awaitable<void> lock();
  void unlock();

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  std::chrono::steady_clock::duration writeDeadline_;
  bool timedOut_ = false;
  std::uint64_t writeGen_ = 0;  // the write the armed deadline belongs to
  bool closed_ = false;
  FrameParser parser_;
  std::uint64_t received_ = 0;
  std::size_t readChunk_;  // the next read's size
  int smallReads_ = 0;     // reads below a quarter of it since the last full one
  bool shrinkPending_ = false;  // give the buffer back once it is empty
  bool writing_ = false;
  std::vector<asio::steady_timer*> lockWaiters_;
};

}  // namespace vdft::tunnel
