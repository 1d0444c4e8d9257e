// The name resolver on Windows: its own hosts file answers, a name server that never answers
// ends a lookup at its deadline, and a cancel ends one at once. The silent server is a UDP
// socket on loopback that never replies. Exit status 0 when every check passed.
#include "platform/socket_os.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/resolver.hpp"

using namespace vdft::platform;
using namespace std::chrono_literals;
using Clock = NameResolver::Clock;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string outcome(const vdft::Result<NameResolver::Addresses>& r) {
  if (!r) return r.error().message();
  std::string s;
  for (const auto& a : r.value()) s += (s.empty() ? "" : " ") + a.to_string();
  return s;
}

long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  initSockets();
  // The silent server: bound and never read.
  SOCKET silent = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof at;
  if (silent == INVALID_SOCKET || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::printf("FAIL no loopback UDP socket\n");
    return 1;
  }
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  const auto hosts = std::filesystem::temp_directory_path() / "vdft-resolver-check-hosts";
  {
    std::ofstream h(hosts, std::ios::trunc);
    h << "10.1.2.3 box.test\n";
  }
  NameResolver::Settings s;
  s.servers = server;
  s.hostsFile = hosts.string();
  s.tryTimeout = std::chrono::hours(1);  // only the deadline or the stop ends a silent lookup
  s.tries = 1;
  NameResolver r(s);

  check(outcome(r.lookup("box.test", Clock::now() + 5s)) == "10.1.2.3", "the resolver's own hosts file answers");
  auto t0 = Clock::now();
  auto late = r.lookup("relay.test", Clock::now() + 300ms);
  const auto took = msSince(t0);
  check(outcome(late) == "lookup relay.test: i/o timeout" && took < 5000,
        "a silent server ends the lookup at its deadline: " + outcome(late) + " after " + std::to_string(took) + " ms");
  // A cancel (what a stop does) of a lookup under way ends it at once, on the canceller's thread.
  std::string canceled;
  auto pending = r.start("other.test", Clock::now() + 60s,
                         [&](vdft::Result<NameResolver::Addresses> got) { canceled = outcome(got); });
  pending.cancel();
  check(canceled == "lookup other.test: operation was canceled", "a cancel ends the lookup: " + canceled);
  std::error_code ec;
  std::filesystem::remove(hosts, ec);
  closeSocket(static_cast<int>(silent));
  std::printf("%s\n", failures == 0 ? "resolver checks passed" : "resolver checks FAILED");
  return failures == 0 ? 0 : 1;
}
