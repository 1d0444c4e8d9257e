// A network of the test's own: a thread in a fresh network namespace whose loopback interface
// is up and also carries addresses no test may otherwise reach (a metadata address, a public
// one, a link-local one), plus listeners that tell whether anything reached them. Only that
// thread, and the threads it starts, live in the namespace; the rest of the process does not.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vdft::testing {

// Runs `body` on a thread of its own in a fresh network namespace with loopback up and the
// given extra addresses on it (IPv4 ones as /32, IPv6 ones as /128). Returns "" when the body
// ran, otherwise why the namespace could not be made (the body then did not run). An
// exception thrown by the body fails the running test with its message.
std::string runInPrivateNetwork(const std::vector<std::string>& extraAddresses, const std::function<void()>& body);

// A TCP listener and a UDP socket on the wildcard address (IPv6 and IPv4 alike) of one port:
// whatever local address a connection or a datagram for that port is aimed at, it lands here.
class PortWitness {
 public:
  PortWitness();
  ~PortWitness();
  PortWitness(const PortWitness&) = delete;
  PortWitness& operator=(const PortWitness&) = delete;
  bool ok() const { return tcp_ >= 0 && udp_ >= 0; }
  int port() const { return port_; }
  // Whether a TCP connection reached the port since the last call. A sentinel connection that
  // names itself is made now; the listener's queue holds connections in the order their
  // handshakes completed, so anything that connected earlier is accepted before it.
  bool tcpReached();
  // The same for UDP datagrams, with a sentinel datagram sent now.
  bool udpReached();

 private:
  int tcp_ = -1;
  int udp_ = -1;
  int port_ = 0;
};

}  // namespace vdft::testing
