// Socket errors in Linux's words and the control socket's retransmission limit, in a file of
// their own: the socket layer refuses the C runtime's close in the files that include it.
#include "platform/socket_os.hpp"

#include <windows.h>

#include <chrono>
#include <iostream>
#include <string>

#include "base/error.hpp"
#include "base/error_text.hpp"
#include "smoke_check.hpp"

namespace smoke {

namespace {

using namespace vdft;
using namespace std::chrono_literals;

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace

void socketChecks() {
  platform::initSockets();
  check(osErrorText(WSAECONNREFUSED) == "connection refused" && osErrorText(ECONNREFUSED) == "connection refused",
        "a refused connection's words: " + osErrorText(WSAECONNREFUSED));
  check(osErrorText(WSAETIMEDOUT) == "connection timed out" && osErrorText(WSAENETUNREACH) == "network is unreachable",
        "time-out and unreachable network: " + osErrorText(WSAETIMEDOUT) + ", " + osErrorText(WSAENETUNREACH));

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
  } else {
    check(false, "a loopback listener");
  }
  if (listener >= 0) platform::closeSocket(listener);
  platform::closeSocket(client);
}

}  // namespace smoke
