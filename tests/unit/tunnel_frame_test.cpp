// Wire format: frame bytes, length limits, end of stream, the hello.
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/framed_conn.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/window.hpp"

namespace vdft::tunnel {
namespace {

using asio::ip::tcp;

TEST(TunnelFrame, ByteExamples) {
  EXPECT_EQ(encodeFrame(msgClose, 7), (Bytes{0x00, 0x00, 0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x07}));
  auto credit = Window::credit(16384, 1);
  EXPECT_EQ(encodeFrame(msgWindowUpdate, 7, credit.data(), credit.size()),
            (Bytes{0x00, 0x00, 0x00, 0x0D, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01}));
  // An empty payload is exactly the nine header bytes with length 5.
  EXPECT_EQ(encodeFrame(msgPing, 0).size(), 9u);
}

TEST(TunnelFrame, ParserSplitsFramesAcrossChunks) {
  Bytes stream;
  for (auto& f : {encodeFrame(msgData, 1, "hello"), encodeFrame(msgPing, 0), encodeFrame(msgUDPData, 0xFFFFFFFF, "x")})
    stream.insert(stream.end(), f.begin(), f.end());
  FrameParser p;
  std::vector<Frame> got;
  Frame f;
  for (std::uint8_t b : stream) {  // one byte at a time: the worst split
    p.append(&b, 1);
    while (p.next(f) == FrameParser::Status::frame) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, msgData);
  EXPECT_EQ(got[0].connId, 1u);
  EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "hello");
  EXPECT_TRUE(got[1].payload.empty());
  EXPECT_EQ(got[2].connId, 0xFFFFFFFFu);
}

TEST(TunnelFrame, LengthLimits) {
  struct Case {
    std::uint32_t length;
    bool valid;
  };
  for (Case c : {Case{5, true}, Case{16'777'216, true}, Case{4, false}, Case{16'777'217, false}, Case{0, false},
                 Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.length);
    FrameParser p;
    std::uint8_t hdr[4];
    putU32(hdr, c.length);
    p.append(hdr, 4);  // only the length: a bad one must be refused without more bytes
    Frame f;
    auto st = p.next(f);
    if (c.valid) {
      EXPECT_EQ(st, FrameParser::Status::needMore);
      EXPECT_EQ(p.missing(), c.length);
    } else {
      EXPECT_EQ(st, FrameParser::Status::error);
    }
  }
}

TEST(TunnelFrame, LargestFrameIsAccepted) {
  Bytes payload(kMaxFramePayload, 0xAB);
  Bytes frame = encodeFrame(msgData, 3, payload.data(), payload.size());
  FrameParser p;
  p.append(frame.data(), frame.size());
  Frame f;
  ASSERT_EQ(p.next(f), FrameParser::Status::frame);
  EXPECT_EQ(f.payload.size(), kMaxFramePayload);
}

TEST(TunnelFrame, HelloMembersAndOrder) {
  HelloFields h{"CLIENTID", "tok\"<en>", "", "tcp", 0, "6fc2dc65-aaaa"};
  std::string text = buildHello(h);
  EXPECT_EQ(text,
            "{\"capabilities\":[\"tcp_half_close_v1\",\"tcp_window_v1\"],\"client_instance_id\":\"CLIENTID\","
            "\"control_token\":\"tok\\\"\\u003cen\\u003e\",\"protocol\":\"tcp\",\"tunnel_id\":\"6fc2dc65-aaaa\"}");
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 5u);

  h.extraPortId = "ep1";
  h.remotePort = 25565;
  text = buildHello(h);
  EXPECT_NE(text.find("\"control_token\":\"tok\\\"\\u003cen\\u003e\",\"extra_port_id\":\"ep1\",\"protocol\":\"tcp\","
                      "\"remote_port\":25565,\"tunnel_id\""),
            std::string::npos)
      << text;
  auto back = parseHello(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields.remotePort, 25565);
  EXPECT_EQ(back->capabilities, (std::vector<std::string>{"tcp_half_close_v1", "tcp_window_v1"}));
}

TEST(TunnelFrame, ScanJsonObjectFindsTheEnd) {
  EXPECT_EQ(scanJsonObject("{\"a\":\"}{\\\"\"}trailing").value(), 12u);
  EXPECT_EQ(scanJsonObject("{\"a\":[1,{\"b\":2}]").value(), 0u);  // incomplete
  EXPECT_FALSE(scanJsonObject("GET / HTTP/1.1"));
}

// A connected pair of loopback sockets on the tunnel runtime.
struct SocketPair {
  tcp::socket client{ioContext()};
  tcp::socket server{ioContext()};
  SocketPair() {
    tcp::acceptor acc(ioContext(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    server = acc.accept();
  }
};

Result<Frame> recvOne(FramedConn& fc) {
  return asio::co_spawn(ioContext(), fc.recv(), asio::use_future).get();
}

TEST(TunnelFramedConn, CleanEndVersusEndInsideFrame) {
  {
    SocketPair sp;
    FramedConn fc(std::move(sp.server));
    Bytes f = encodeFrame(msgData, 9, "abc");
    asio::write(sp.client, asio::buffer(f));
    sp.client.shutdown(tcp::socket::shutdown_send);
    auto first = recvOne(fc);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connId, 9u);
    auto end = recvOne(fc);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(kErrEOF)) << end.error().message();
    EXPECT_EQ(end.error().message(), "EOF");
  }
  {
    SocketPair sp;
    FramedConn fc(std::move(sp.server));
    Bytes f = encodeFrame(msgData, 9, "abcdef");
    asio::write(sp.client, asio::buffer(f.data(), f.size() - 2));
    sp.client.shutdown(tcp::socket::shutdown_send);
    auto r = recvOne(fc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrUnexpectedEOF)) << r.error().message();
  }
}

TEST(TunnelFramedConn, BadLengthFailsWithoutWaitingForMore) {
  SocketPair sp;
  FramedConn fc(std::move(sp.server));
  std::uint8_t hdr[4];
  putU32(hdr, 16'777'217);
  asio::write(sp.client, asio::buffer(hdr));  // the socket stays open: no more bytes will come
  auto fut = asio::co_spawn(ioContext(), fc.recv(), asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid frame length");
}

// The read buffer grows for a bulk transfer and is given back once small frames follow.
TEST(TunnelFramedConn, ReadBufferGrowsForBulkAndShrinksAfter) {
  SocketPair sp;
  FramedConn fc(std::move(sp.server));
  const std::size_t initial = fc.readBufferSize();
  EXPECT_LE(initial, 128u * 1024);
  // 8 MiB in 16 KiB frames, written while the reader is not looking, so reads come back full.
  Bytes bulk;
  const Bytes block(16 * 1024, 'b');
  for (int i = 0; i < 512; ++i) {
    Bytes f = encodeFrame(msgData, 1, block.data(), block.size());
    bulk.insert(bulk.end(), f.begin(), f.end());
  }
  std::thread writer([&] { asio::write(sp.client, asio::buffer(bulk)); });
  std::size_t largest = 0;
  for (int i = 0; i < 512; ++i) {
    auto f = recvOne(fc);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->payload.size(), block.size());
    largest = std::max(largest, fc.readBufferSize());
  }
  writer.join();
  EXPECT_GE(largest, 512u * 1024);
  // Small frames one at a time: each read finds one.
  for (int i = 0; i < 400; ++i) {
    Bytes f = encodeFrame(msgPing, 0, "p");
    asio::write(sp.client, asio::buffer(f));
    auto got = recvOne(fc);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->type, msgPing);
  }
  EXPECT_LE(fc.readBufferSize(), 128u * 1024);
}

TEST(TunnelFramedConn, SendWritesWholeFrames) {
  SocketPair sp;
  FramedConn fc(std::move(sp.server));
  Bytes payload{1, 2, 3};
  auto st = asio::co_spawn(ioContext(), fc.send(msgUDPData, 42, payload), asio::use_future).get();
  ASSERT_TRUE(st);
  Bytes got(12);
  asio::read(sp.client, asio::buffer(got));
  EXPECT_EQ(got, (Bytes{0, 0, 0, 8, 5, 0, 0, 0, 42, 1, 2, 3}));
}

// A write's deadline that expires just as the write completes is already on its way when
// the write's completion runs; it must not count against the write that follows (cancel it,
// or have its failure told as a time-out). The test drives its own io_context, so that both
// are made ready in one turn, write first.
TEST(TunnelFramedConn, ADeadlineThatExpiresAsItsWriteCompletesSparesTheNextWrite) {
  using namespace std::chrono_literals;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acc.local_endpoint());
  const auto deadline = 200ms;
  FramedConn fc(acc.accept(), deadline);
  fc.socket().set_option(asio::socket_base::send_buffer_size(4096));
  // Fill both sockets' buffers, so the first write has to wait for room: down to single
  // bytes (a small write still fits into the last packet's spare room), and again while
  // what was in flight settles into the peer's buffer and frees some.
  fc.socket().non_blocking(true);
  const Bytes junk(4096, 0);
  auto fill = [&] {
    bool wrote = false;
    for (std::size_t chunk : {junk.size(), std::size_t{1}}) {
      for (;;) {
        std::error_code ec;
        fc.socket().write_some(asio::buffer(junk.data(), chunk), ec);
        if (ec) break;
        wrote = true;
      }
    }
    return wrote;
  };
  fill();
  do std::this_thread::sleep_for(20ms);
  while (fill());
  pollfd out{fc.socket().native_handle(), POLLOUT, 0};
  client.non_blocking(true);

  Status first, second;
  bool firstDone = false, secondDone = false;
  const Bytes small{1};
  const Bytes large(4 << 20, 7);  // far more than there is room for
  const auto armed = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first = co_await fc.send(msgPing, 0, small);
    firstDone = true;
    second = co_await fc.send(msgData, 1, large);
    secondDone = true;
  }, asio::detached);
  io.poll();
  ASSERT_FALSE(firstDone);

  // Past the first write's deadline, then room for it: the next turn finds both ready.
  while (std::chrono::steady_clock::now() < armed + deadline + 20ms) std::this_thread::sleep_for(5ms);
  std::vector<std::uint8_t> sink(1 << 16);
  for (;;) {
    std::error_code ec;
    client.read_some(asio::buffer(sink), ec);
    if (ec) break;
  }
  ASSERT_EQ(::poll(&out, 1, 5000), 1);
  while (!firstDone) ASSERT_EQ(io.run_one_for(5s), 1u);
  ASSERT_TRUE(first) << first.error().message();
  // The first deadline's handler runs now, while the second write waits for room.
  while (io.poll() > 0) {
  }
  ASSERT_FALSE(secondDone);
  // The peer resets the connection: the second write fails for that, not for a deadline.
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  while (!secondDone) ASSERT_EQ(io.run_one_for(5s), 1u);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message(), "write: i/o timeout");
  EXPECT_EQ(second.error().message().rfind("write: ", 0), 0u) << second.error().message();
}

}  // namespace
}  // namespace vdft::tunnel
