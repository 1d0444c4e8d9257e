// One tunnel worker as a process (the daemon's side of the data plane): prints "READY"
// once connected and runs until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "tunnel/worker.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_worker <relay address> <relay port> <local port> <tcp|udp>\n");
    return 2;
  }
  vdft::tunnel::Config cfg;
  cfg.tunnelID = "benchmark-tunnel";
  cfg.controlHost = argv[1];
  cfg.controlPort = std::atoi(argv[2]);
  cfg.localPort = std::atoi(argv[3]);
  cfg.protocol = argv[4];
  cfg.controlToken = "bench";
  cfg.dialer = std::make_shared<vdft::tunnel::LocalDialer>("127.0.0.1");
  auto w = vdft::tunnel::Worker::create(cfg);
  if (auto st = w->start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  w->stop();
  std::_Exit(0);
}
