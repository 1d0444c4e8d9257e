// The simulated relay node as a process: prints "SESSION <tcp port> <udp port>" for every
// accepted control connection and runs until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "sim/relay_node.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_relay <address> <port> <none|half|both>\n");
    return 2;
  }
  vdft::sim::RelayOptions o;
  o.address = argv[1];
  o.controlPort = std::atoi(argv[2]);
  std::string caps = argv[3];
  o.capabilities = caps == "none" ? vdft::sim::CapabilityMode::none
                   : caps == "half" ? vdft::sim::CapabilityMode::halfCloseOnly
                                    : vdft::sim::CapabilityMode::both;
  o.recordFrames = false;
  vdft::sim::RelayNode node(o);
  if (auto st = node.start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  std::thread watcher([&] {
    std::size_t reported = 0;
    for (;;) {
      auto s = node.sessions();
      for (; reported < s.size(); ++reported) {
        std::printf("SESSION %d %d\n", s[reported].publicTcpPort, s[reported].publicUdpPort);
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  watcher.detach();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  node.stop();
  std::_Exit(0);
}
