/*
 * Runs test code in a network namespace of its own and detects whether anything contacted a given
 * port there or elsewhere. runInPrivateNetwork starts a thread, detaches it from the host's
 * network, brings up the loopback interface with the extra addresses and then calls the body.
 * PortWitness holds one port number for both TCP and UDP; its two checks send a known sentinel to
 * it and treat all other traffic they find as contact. When a check can't do its work it reports
 * contact, so a broken witness can't make a test pass.
 */
#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <gtest/gtest.h>

namespace vdft::testing {

namespace {

// The kernel's IPv6 interface-address request (linux/ipv6.h, which clashes with netinet/in.h).
struct In6Ifreq {
  // The kernel reads this struct as raw memory, so the order and sizes of the fields must stay as
  // they are.
  in6_addr addr;
  std::uint32_t prefixLen;
  int ifIndex;
};

// Reads errno, so it has to be called right after the failing call, before anything else can
// overwrite it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Returns "" on success or else the text of the first error, after which the remaining steps are
// skipped. Needs the rights to configure interfaces, which is why it runs after the switch to the
// new namespace.
std::string setUp(const std::vector<std::string>& extra) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errnoText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  // A new namespace starts with lo down. The current flags are read first so that setting IFF_UP
  // keeps the others.
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) err = errnoText("SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (err.empty() && ::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = errnoText("SIOCSIFFLAGS lo");
  int alias = 0;
  for (const auto& text : extra) {
    if (!err.empty()) break;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      ifreq a{};
      // Each IPv4 address gets its own label, lo:1, lo:2 and so on, because setting an address on
      // plain lo would replace the one it has.
      std::snprintf(a.ifr_name, IFNAMSIZ, "lo:%d", ++alias);
      auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
      sin->sin_family = AF_INET;
      sin->sin_addr = v4;
      if (::ioctl(fd, SIOCSIFADDR, &a) != 0) {
        err = errnoText("SIOCSIFADDR " + text);
        break;
      }
      // An all-ones mask limits the alias to this single address. Setting the address alone gives
      // it the mask of its class, such as /8 for 10.0.0.1.
      sin->sin_addr.s_addr = 0xFFFFFFFFu;
      if (::ioctl(fd, SIOCSIFNETMASK, &a) != 0) err = errnoText("SIOCSIFNETMASK " + text);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      // IPv6 addresses are set through an IPv6 socket; the same request on the IPv4 one expects a
      // different struct.
      int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
      if (fd6 < 0) {
        err = errnoText("socket AF_INET6");
        break;
      }
      // Prefix length 128 covers exactly one address, as the all-ones mask does for IPv4.
      In6Ifreq r{v6, 128, static_cast<int>(::if_nametoindex("lo"))};
      if (::ioctl(fd6, SIOCSIFADDR, &r) != 0) err = errnoText("SIOCSIFADDR " + text);
      ::close(fd6);
    } else {
      err = "not an address: " + text;
    }
  }
  ::close(fd);
  return err;
}

sockaddr_in loopbackV4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns 1 for an error or hang-up, so POLLIN is checked separately.
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

int wildcardSocket(int type, int port) {
  int fd = ::socket(AF_INET6, type, 0);
  if (fd < 0) return -1;
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string runInPrivateNetwork(const std::vector<std::string>& extraAddresses, const std::function<void()>& body) {
  std::string why;
  // Namespaces belong to threads, so the caller's own network is untouched and needs no restoring.
  // The join below keeps the captured references valid while the thread runs.
  std::thread t([&] {
    // Only this thread moves; threads it starts from here on follow it.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = errnoText("unshare(CLONE_NEWNET)");
      return;
    }
    why = setUp(extraAddresses);
    // The body doesn't run at all in this case; the caller must look at the returned text to tell
    // a skipped body from one that ran.
    if (!why.empty()) return;
    // An exception leaving this thread would end the whole test program: it fails the test.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the body in the private network threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the body in the private network threw a non-standard exception";
    }
  });
  t.join();
  return why;
}

PortWitness::PortWitness() {
  // TCP picks a free number and UDP then has to get the same one. If it is taken, the next round
  // drops the TCP socket and asks for another number, up to 20 times.
  for (int attempt = 0; attempt < 20 && !ok(); ++attempt) {
    if (tcp_ >= 0) ::close(tcp_);
    tcp_ = wildcardSocket(SOCK_STREAM, 0);
    if (tcp_ < 0) return;
    port_ = localPort(tcp_);
    udp_ = wildcardSocket(SOCK_DGRAM, port_);
  }
}

PortWitness::~PortWitness() {
  if (tcp_ >= 0) ::close(tcp_);
  if (udp_ >= 0) ::close(udp_);
}

namespace {
constexpr char kSentinel[] = "vdft-witness-sentinel";
// Leaves out the terminating zero: 21 bytes are sent and compared, while sizeof gives 22.
constexpr std::size_t kSentinelSize = sizeof kSentinel - 1;
}  // namespace

// Connections queue in order of arrival, so everything accepted before the sentinel was there
// earlier. Accepting them also empties the queue: a completed check leaves later calls to report
// newer connections.
bool PortWitness::tcpReached() {
  int sentinel = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopbackV4(port_);
  if (sentinel < 0 || ::connect(sentinel, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(sentinel, kSentinel, kSentinelSize, 0) != static_cast<ssize_t>(kSentinelSize)) {
    if (sentinel >= 0) ::close(sentinel);
    return true;  // the witness cannot tell: count it against the code under test
  }
  bool reached = false;
  for (;;) {
    if (!readable(tcp_, 5000)) {
      reached = true;  // the sentinel never arrived: the witness is broken
      break;
    }
    int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) continue;
    // The sentinel is the connection that says so; any other one came from the code under test.
    char buf[sizeof kSentinel] = {};
    // MSG_WAITALL collects all 21 bytes even if they arrive in pieces. A connection that sends
    // nothing for 5 s gives -1 and counts as contact, like one with other content.
    ssize_t n = readable(c, 5000) ? ::recv(c, buf, kSentinelSize, MSG_WAITALL) : -1;
    ::close(c);
    if (n == static_cast<ssize_t>(kSentinelSize) && std::memcmp(buf, kSentinel, kSentinelSize) == 0) break;
    reached = true;
  }
  // Anything that came in right behind the sentinel counts as well.
  while (readable(tcp_, 0)) {
    int c = ::accept(tcp_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    reached = true;
  }
  ::close(sentinel);
  return reached;
}

// Works like tcpReached, but a datagram arrives whole, so a single recv is enough to compare it
// with the sentinel.
bool PortWitness::udpReached() {
  int sentinel = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = loopbackV4(port_);
  if (sentinel < 0 || ::sendto(sentinel, kSentinel, kSentinelSize, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                          static_cast<ssize_t>(kSentinelSize)) {
    if (sentinel >= 0) ::close(sentinel);
    // As in tcpReached, a sentinel that couldn't be sent counts as contact.
    return true;
  }
  bool reached = false;
  for (;;) {
    if (!readable(udp_, 5000)) {
      reached = true;
      break;
    }
    char buf[2048];
    ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
    if (n < 0) continue;
    // An empty datagram has n == 0 and counts as contact. One longer than the buffer is cut to
    // 2048 bytes, which still can't match the 21 of the sentinel.
    if (n == static_cast<ssize_t>(kSentinelSize) && std::memcmp(buf, kSentinel, kSentinelSize) == 0) break;
    reached = true;
  }
  // Takes whatever is queued behind the sentinel without waiting, so it counts now and isn't left
  // for the next call.
  while (readable(udp_, 0)) {
    char buf[2048];
    ::recv(udp_, buf, sizeof buf, 0);
    reached = true;
  }
  ::close(sentinel);
  return reached;
}

}  // namespace vdft::testing
