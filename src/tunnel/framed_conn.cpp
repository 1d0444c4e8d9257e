#include "tunnel/framed_conn.hpp"

#include "tunnel/use_tuple.hpp"

#include <array>
#include <span>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/socket_os.hpp"
#include "tunnel/net.hpp"

namespace vdft::tunnel {

using namespace asio::experimental::awaitable_operators;

namespace {
// Reads start at the small size and double while they come back full: one system call then
// carries up to a megabyte of a bulk transfer, which also gives each connection's local write
// a longer run of blocks when several share the tunnel. After 64 reads that filled less than
// a quarter since the last full one, the size halves and the buffer is given back once empty,
// so an idle tunnel holds little. Reads that are neither full nor small count for neither,
// so a single bulk stream, whose reads vary, falls back to smaller reads now and then; that
// measured faster for it than staying at 1 MiB (bench/README.md, change 10).
constexpr std::size_t kReadChunkMin = 64 * 1024;
constexpr std::size_t kReadChunkMax = 1024 * 1024;
constexpr int kSmallReadsBeforeShrinking = 64;
constexpr int kControlSocketBuffer = 1 << 20;

// The kernel's own time-outs (unacknowledged data, failed keep-alive probes) are not the
// write deadline's "i/o timeout": say which one it was.
std::string socketErrorText(const std::error_code& ec) {
  if (ec == asio::error::timed_out) return "connection timed out";
  return netErrorText(ec);
}
}  // namespace

FramedConn::FramedConn(asio::ip::tcp::socket socket, std::chrono::steady_clock::duration writeDeadline,
                       int unsentLimit)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), writeDeadline_(writeDeadline),
      readChunk_(kReadChunkMin) {
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  setKeepAlive(socket_, std::chrono::seconds(30));
  socket_.set_option(asio::socket_base::receive_buffer_size(kControlSocketBuffer), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(kControlSocketBuffer), ec);
  // Best effort: where the system has no such limit the send buffer alone bounds what waits
  // in the kernel (on Windows, the whole of it).
  // writeNow's writes must not wait; Asio's own operations are not affected.
  socket_.non_blocking(true, ec);
  if (unsentLimit > 0) (void)platform::limitUnsentBytes(static_cast<int>(socket_.native_handle()), unsentLimit);
}

Result<int> FramedConn::unsentLimit() {
  int bytes = 0;
  if (int e = platform::unsentLimit(static_cast<int>(socket_.native_handle()), bytes); e != 0)
    return fail(systemError("read the unsent-data limit", e));
  return bytes;
}

asio::awaitable<Result<Frame>> FramedConn::recv() {
  Frame f;
  for (;;) {
    switch (parser_.next(f)) {
      case FrameParser::Status::frame: co_return f;
      case FrameParser::Status::error: co_return fail(invalidFrameLength());
      case FrameParser::Status::needMore: break;
    }
    if (shrinkPending_ && parser_.buffered() == 0) {
      parser_.shrink(readChunk_);
      shrinkPending_ = false;
    }
    std::size_t want = std::max(readChunk_, parser_.missing());
    std::uint8_t* dst = parser_.writable(want);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(dst, want), useTuple);
    parser_.commit(n);
    received_ += n;
    if (n == want) {
      smallReads_ = 0;
      if (readChunk_ < kReadChunkMax) readChunk_ *= 2;
    } else if (n < readChunk_ / 4 && ++smallReads_ >= kSmallReadsBeforeShrinking) {
      smallReads_ = 0;
      if (readChunk_ > kReadChunkMin) readChunk_ /= 2;
      shrinkPending_ = true;  // also after one very large frame
    }
    if (ec) {
      if (n > 0) continue;  // hand out what arrived before the error first
      // The write deadline cancels every operation on the socket, this read included; the
      // writer reports its own failure, and the read goes on until the socket is closed.
      if (ec == asio::error::operation_aborted && !closed_) continue;
      if (ec == asio::error::eof) {
        if (parser_.buffered() == 0) co_return fail(Error("EOF", std::string(kErrEOF)));
        co_return fail(Error("unexpected EOF", std::string(kErrUnexpectedEOF)));
      }
      co_return fail(Error("read: " + socketErrorText(ec)));
    }
  }
}

asio::awaitable<void> FramedConn::lock() {
  while (writing_) {
    asio::steady_timer waiter(socket_.get_executor(), asio::steady_timer::time_point::max());
    lockWaiters_.push_back(&waiter);
    co_await waiter.async_wait(useTuple);
    std::erase(lockWaiters_, &waiter);
  }
  writing_ = true;
}

void FramedConn::unlock() {
  writing_ = false;
  if (!lockWaiters_.empty()) lockWaiters_.front()->cancel();
}

asio::awaitable<Status> FramedConn::send(std::uint8_t type, std::uint32_t connId,
                                         std::span<const std::uint8_t> payload) {
  // Assembled in one buffer so the frame goes out in one piece.
  Bytes frame = encodeFrame(type, connId, payload.data(), payload.size());
  std::vector<asio::const_buffer> bufs{asio::buffer(frame)};
  co_return co_await sendBuffers(bufs);
}

asio::awaitable<Status> FramedConn::sendBuffers(const std::vector<asio::const_buffer>& buffers) {
  co_await lock();
  timedOut_ = false;
  // An expiry can already be queued when the write completes; the generation keeps it from
  // cancelling the next write.
  const std::uint64_t gen = ++writeGen_;
  deadline_.expires_after(writeDeadline_);
  deadline_.async_wait([this, gen](std::error_code ec) {
    if (ec || gen != writeGen_) return;
    timedOut_ = true;
    std::error_code ignored;
    socket_.cancel(ignored);
  });
  auto [ec, n] = co_await asio::async_write(socket_, buffers, TransferAllAtOnce{}, useTuple);
  ++writeGen_;
  deadline_.cancel();
  unlock();
  if (ec) {
    if (timedOut_) co_return fail("write: i/o timeout");
    co_return fail("write: " + socketErrorText(ec));
  }
  co_return Status{};
}

bool FramedConn::writeNow(const std::vector<asio::const_buffer>& buffers, std::size_t& written,
                          std::string& failure) {
  written = 0;
  std::size_t total = 0, next = 0, offset = 0;  // the first buffer not written whole, and how far
  std::array<asio::const_buffer, 64> chunk;
  while (next < buffers.size()) {
    std::size_t m = 0;
    for (std::size_t i = next; i < buffers.size() && m < chunk.size(); ++i)
      chunk[m++] = buffers[i] + (i == next ? offset : 0);
    std::error_code ec;
    std::size_t n = socket_.write_some(std::span(chunk.data(), m), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      failure = "write: " + socketErrorText(ec);
      return false;
    }
    if (n == 0) break;
    total += n;
    while (n > 0) {
      const std::size_t k = std::min(n, buffers[next].size() - offset);
      offset += k;
      n -= k;
      if (offset == buffers[next].size()) {
        ++next;
        offset = 0;
      }
    }
    while (next < buffers.size() && buffers[next].size() == 0) ++next;
    written = total;
  }
  return true;
}

asio::awaitable<Status> FramedConn::waitWritable() {
  asio::steady_timer deadline(socket_.get_executor(), writeDeadline_);
  auto res = co_await (socket_.async_wait(asio::socket_base::wait_write, useTuple) || deadline.async_wait(useTuple));
  if (res.index() == 1) co_return fail("write: i/o timeout");
  if (auto [ec] = std::get<0>(res); ec) co_return fail("write: " + socketErrorText(ec));
  co_return Status{};
}

void FramedConn::close() {
  closed_ = true;
  std::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
  deadline_.cancel();
}

}  // namespace vdft::tunnel
