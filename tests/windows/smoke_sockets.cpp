// Socket errors in Linux's words and the control socket's retransmission limit, in a file of
// their own: the socket layer refuses the C runtime's close in the files that include it.
#include "platform/socket_os.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <windows.h>

#include <chrono>
#include <iostream>
#include <string>

#include "base/error.hpp"
#include "base/error_text.hpp"
#include "smoke_check.hpp"

namespace smoke {

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

namespace {

using namespace vdft;
using namespace std::chrono_literals;

// Asio reports socket errors in a category of its own, worded by FormatMessage: a refused
// connect, made as the tunnel code makes it (waiting and in the background, where the refusal
// comes back through the completion port), reads as on Linux.
void asioRefusalChecks(const sockaddr_in& freed) {
  asio::ip::tcp::endpoint to(asio::ip::address_v4(ntohl(freed.sin_addr.s_addr)), ntohs(freed.sin_port));
  asio::io_context io;
  asio::ip::tcp::socket waiting(io);
  std::error_code ec;
  waiting.connect(to, ec);
  check(ec && errorCodeText(ec) == "connection refused",
        "a refused asio connect (" + std::string(ec.category().name()) + " " + std::to_string(ec.value()) +
            "): " + (ec ? errorCodeText(ec) : std::string("connected")));
  asio::ip::tcp::socket background(io);
  std::error_code bec;
  bool done = false;
  background.async_connect(to, [&](const std::error_code& e) { bec = e; done = true; });
  io.run_for(30s);
  check(done && bec && errorCodeText(bec) == "connection refused",
        "a refused background asio connect (" + std::string(bec.category().name()) + " " + std::to_string(bec.value()) +
            "): " + (!done ? std::string("no answer") : bec ? errorCodeText(bec) : std::string("connected")));
  // A lookup that finds nothing, as Asio's resolver reports it here.
  check(errorCodeText(asio::error::host_not_found) == "host not found (authoritative)",
        "a failed lookup's words: " + errorCodeText(asio::error::host_not_found));
}

}  // namespace

void socketChecks() {
  platform::initSockets();
  check(osErrorText(WSAECONNREFUSED) == "connection refused" && osErrorText(ECONNREFUSED) == "connection refused",
        "a refused connection's words: " + osErrorText(WSAECONNREFUSED));
  check(osErrorText(WSAETIMEDOUT) == "connection timed out" && osErrorText(WSAENETUNREACH) == "network is unreachable",
        "time-out and unreachable network: " + osErrorText(WSAETIMEDOUT) + ", " + osErrorText(WSAENETUNREACH));
  // Entries the C runtime has no errno value for stand as -1, which names no error: -1 takes
  // none of their texts.
  for (const auto& n : socketErrorNames()) {
    if (n.posix == -1) check(osErrorText(-1) != n.text, "the text of -1 is that of Winsock's " + std::to_string(n.winsock) + ": " + n.text);
  }

  // A real refusal: a loopback port nobody listens on any more.
  int listener = platform::openSocket(AF_INET, SOCK_STREAM, 0, false);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  bool bound = ::bind(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
               ::listen(static_cast<SOCKET>(listener), 1) == 0 &&
               ::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  int client = platform::openSocket(AF_INET, SOCK_STREAM, 0, false);
  if (bound) {
    // A connected pair: the retransmission limit of the control socket is set on such a one.
    bool connected = ::connect(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int rc = connected ? platform::setUnacknowledgedLimit(client, 1500ms) : -1;
    std::chrono::milliseconds back{0};
    if (rc == 0) {
      check(platform::unacknowledgedLimit(client, back) == 0 && back == 2s,
            "TCP_MAXRT holds the limit in whole seconds, rounded up: " + std::to_string(back.count()) + " ms");
    } else if (underWine() && rc == WSAENOPROTOOPT) {
      std::cout << "skipped under Wine: TCP_MAXRT (Wine answers WSAENOPROTOOPT; Windows takes it)\n";
    } else {
      check(false, "TCP_MAXRT is accepted: " + (rc < 0 ? std::string("no connection") : osErrorText(rc)));
    }
    platform::closeSocket(client);
    client = platform::openSocket(AF_INET, SOCK_STREAM, 0, false);
    platform::closeSocket(listener);
    listener = -1;
    bool refused = ::connect(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
    std::string text = refused ? systemError("connect", platform::socketError()).message() : "connected";
    check(text == "connect: connection refused", "a refused loopback connection: " + text);
    asioRefusalChecks(sa);
  } else {
    check(false, "a loopback listener");
  }
  if (listener >= 0) platform::closeSocket(listener);
  platform::closeSocket(client);
}

}  // namespace smoke
