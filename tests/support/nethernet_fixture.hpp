// Fixtures of the NetherNet adapter tests: a fake Bedrock server (HTTP signaling and UDP on
// one port), an adapter with scaled-down timing and a log collector, and SDP samples.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nethernet/adapter.hpp"
#include "support/nethernet_net.hpp"

namespace vdft::nethernet::test {

// The relay's public ingress every test adapter advertises.
extern const UdpAddr kPublic;

// A player's offer (ufrag `ufrag`, password "playerpassword0123456789").
std::string offerSdp(const std::string& ufrag = "plyU");
// The server's answer: ufrag, password "serverpassword0123456789", host candidates
// 192.168.77.1 and 127.0.0.1 at `udpPort`.
std::string answerSdp(int udpPort, const std::string& ufrag = "srvU");

class FakeBds {
 public:
  struct Seen {
    std::string method, path, body, host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;  // name compared without case
    bool has(const std::string& name) const;
  };

  explicit FakeBds(int port = 0);
  ~FakeBds();
  FakeBds(const FakeBds&) = delete;
  FakeBds& operator=(const FakeBds&) = delete;

  void start(int port);
  void stop();
  int port() const { return port_; }
  UdpPeer& udp() { return *udp_; }
  UdpAddr addr() const;
  std::vector<Seen> seen();

  // How the next requests are answered.
  std::atomic<int> joinStatus{200};
  std::atomic<bool> gzipDiscovery{false};
  std::atomic<bool> garbageAnswer{false};
  std::atomic<bool> foreignCandidateOnly{false};
  std::atomic<bool> uniqueUfrags{false};        // "srv1", "srv2", ... instead of "srvU"
  std::atomic<bool> broadcastCandidate{false};  // a candidate no datagram can be sent to
  std::atomic<int> answerDelayMs{0};            // the server thinks before answering
  // The answers' only host candidate from now on (an IPv4 address and a port).
  void onlyCandidate(const std::string& ip, int port);

 private:
  struct Server;
  void handle(const Seen& request, int& status, std::vector<std::pair<std::string, std::string>>& headers,
              std::string& body, std::string& contentType);

  std::unique_ptr<Server> server_;
  std::unique_ptr<UdpPeer> udp_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string onlyCandidate_;  // the candidate line's address and port, under mu_
  std::atomic<int> joins_{0};
};

Timing fastTiming();

// An adapter in front of `backend` with its log lines collected.
struct Harness {
  explicit Harness(UdpAddr backend, Timing timing = fastTiming());
  ~Harness();
  int tcpPort() const { return adapter->tcpAddr().port(); }
  int udpPort() const { return adapter->udpAddr().port(); }
  std::string request(const std::string& raw) { return httpExchange(tcpPort(), raw); }
  // POST /v1/join/abc with the body and any extra header lines (each ending in CRLF).
  ParsedResponse join(const std::string& sdp, const std::string& extraHeaders = "");

  LogLines log;
  std::shared_ptr<Adapter> adapter;
};

// The "UDP rejected: <reason>=<n>" lines of all sweeps add up to exactly `want` (each sweep
// reports the rejections since the one before). Fails the test otherwise.
bool waitRejected(const LogLines& log, const std::string& reason, int want);

}  // namespace vdft::nethernet::test
