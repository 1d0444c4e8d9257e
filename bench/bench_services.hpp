// Local services for the benchmark, on their own io_context threads: a TCP service whose
// first byte picks echo ('E') or discard ('S'), and a UDP sink that counts datagrams
// and echoes those that begin with 'E'.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace bench {

class Services {
 public:
  Services();
  ~Services();
  int tcpPort() const;
  int udpPort() const;
  std::uint64_t udpDatagrams() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
