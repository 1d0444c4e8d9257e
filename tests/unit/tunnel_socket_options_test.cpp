// The control socket's limit on unacknowledged data: set and read back on a connected
// socket; a socket that refuses it is said once in the process log, however many control
// connections refuse it after.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/tunnel_fixtures.hpp"
#include "tunnel/net.hpp"

namespace vdft::tunnel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kRefused = "the system refused the limit on unacknowledged data of control connections";

TEST(ControlSocketLimit, SetOnAConnectionAndRefusalSaidOnce) {
  testing::LogCapture log;
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();

  setUserTimeout(client, 7500ms);
  auto limit = userTimeout(client);
  ASSERT_TRUE(limit.has_value()) << limit.error().message();
  EXPECT_EQ(*limit, 7500ms);
  EXPECT_EQ(log.count(kRefused), 0u);

  // A socket that is no socket any more refuses every option: one line, with the reason.
  tcp::socket closed(io);
  setUserTimeout(closed, 7500ms);
  setUserTimeout(closed, 7500ms);
  ASSERT_EQ(log.count(kRefused), 1u);
  for (const auto& line : log.lines())
    if (line.find(kRefused) != std::string::npos)
      EXPECT_NE(line.find("(bad file descriptor); the system's own retransmission limit applies"), std::string::npos) << line;
}

}  // namespace
}  // namespace vdft::tunnel
