// vdft-sim: the simulated service as a program — the HTTP API (with its admin interface)
// on a loopback port and relay nodes on port 9000 of loopback addresses, seeded from a
// scenario file. Runs until interrupted.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/signal.hpp"
#include "platform/interrupt.hpp"
#include "sim/api_server.hpp"
#include "sim/relay_node.hpp"
#include "sim/sim_relay_auth.hpp"
#include "sim/scenario.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vdft-sim [--scenario FILE] [--port N] [--relay ADDR]... [--relay-ping-ms N] [--ready-file FILE]\n"
    "                [--print-scenario]\n"
    "\n"
    "  --scenario FILE     plans, accounts, tunnels and settings as JSON (default: built in)\n"
    "  --port N            API port on 127.0.0.1 (default: any free port)\n"
    "  --relay ADDR        relay node address (port 9000), replacing the scenario's; repeatable\n"
    "  --relay-ping-ms N   relay nodes ping their clients this often (default 15000; 0: never)\n"
    "  --ready-file FILE   write {\"api\", \"relays\", \"demo_user_id\", ...} here once listening\n"
    "  --print-scenario    print the built-in scenario and exit\n";

int usage(const std::string& msg) {
  std::cerr << "vdft-sim: " << msg << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vdft;
  std::string scenarioPath, readyFile;
  int port = 0;
  long relayPingMs = 15'000;
  std::vector<std::string> relays;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Fetches the option's value and steps i past it, so the loop never reads a value as an option
    // of its own. It returns false when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--scenario") {
      if (!value(scenarioPath)) return usage("--scenario needs a file");
    } else if (a == "--port") {
      if (!value(v)) return usage("--port needs a number");
      port = std::atoi(v.c_str());
      if (port < 0 || port > 65535) return usage("bad port " + v);
    } else if (a == "--relay") {
      if (!value(v)) return usage("--relay needs an address");
      // Compares the start of the text only, so names such as "localhost" are refused along with
      // non-loopback addresses.
      if (v.rfind("127.", 0) != 0) return usage("relay addresses must be loopback (127.x.y.z)");
      relays.push_back(v);
    } else if (a == "--relay-ping-ms") {
      if (!value(v)) return usage("--relay-ping-ms needs a number");
      char* end = nullptr;
      relayPingMs = std::strtol(v.c_str(), &end, 10);
      // The first test catches text without digits, the second anything left after them: "15s"
      // parses as 15 but stops at the "s" and is refused.
      if (end == v.c_str() || *end != '\0' || relayPingMs < 0) return usage("bad ping interval " + v);
    } else if (a == "--ready-file") {
      if (!value(readyFile)) return usage("--ready-file needs a file");
    } else if (a == "--print-scenario") {
      std::cout << sim::defaultScenarioText() << "\n";
      return 0;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage("unknown argument " + a);
    }
  }

  auto state = std::make_shared<sim::SimState>();
  std::string text = sim::defaultScenarioText();
  if (!scenarioPath.empty()) {
    auto r = readFile(scenarioPath);
    if (!r) {
      std::cerr << "vdft-sim: " << r.error().message() << "\n";
      return 1;
    }
    text = *r;
  }
  // The command line's addresses go in here; everything later uses scenario->relays, the list that
  // finally applies.
  auto scenario = sim::loadScenario(*state, text, relays);
  if (!scenario) {
    std::cerr << "vdft-sim: " << scenario.error().message() << "\n";
    return 1;
  }

  // Declared after the state and before the API, so on leaving main the API is destroyed first,
  // then the nodes. That also covers the early returns below: the nodes already started are
  // stopped by their destructors.
  std::vector<std::unique_ptr<sim::RelayNode>> nodes;
  for (const auto& addr : scenario->relays) {
    sim::RelayOptions opts;
    opts.address = addr;
    // A node's list of received frames only grows, which a program that runs until interrupted
    // cannot afford.
    opts.recordFrames = false;
    // Each tunnel gets the public port its hello asks for if that can be bound, otherwise a free
    // one.
    opts.bindRequestedPort = true;
    // Only connections the service would authorise: the tunnel's token or a live lease's.
    opts.validate = sim::relayValidator(state);
    // Zero leaves the relay session's ping coroutine unstarted.
    opts.pingInterval = std::chrono::milliseconds(relayPingMs);
    auto node = std::make_unique<sim::RelayNode>(opts);
    if (auto st = node->start(); !st) {
      std::cerr << "vdft-sim: relay " << addr << ":9000: " << st.error().message() << "\n";
      return 1;
    }
    // "POST /_admin/relays/<address>/freeze" freezes (or thaws) the node.
    state->registerRelay(addr, [n = node.get()](bool frozen) { n->freeze(frozen); });
    // Moving the unique_ptr leaves the node itself where it is, so the plain pointer held by the
    // freeze callback stays valid while this vector holds the node.
    nodes.push_back(std::move(node));
  }

  sim::ApiServerOptions apiOpts;
  apiOpts.port = port;
  sim::ApiServer api(state, apiOpts);
  if (auto st = api.start(); !st) {
    std::cerr << "vdft-sim: API: " << st.error().message() << "\n";
    return 1;
  }

  std::cout << "vdft-sim listening\n";
  std::cout << "  API     " << api.baseUrl() << "   (admin under " << api.baseUrl() << "/_admin/)\n";
  for (const auto& r : scenario->relays) std::cout << "  relay   " << r << ":9000\n";
  for (const auto& a : scenario->accounts) {
    std::cout << "  account " << a.email << (a.demo ? "  (device codes approved automatically)" : "") << "\n";
  }
  std::cout << "Sign in with: VDFT_DEV=1 VDFT_API_BASE=" << api.baseUrl() << " vdft login\n";
  std::cout.flush();

  // Written only after the relays and the API are listening, so a script that waits for this file
  // can connect at once. It is also how the script learns the port when --port was left at 0.
  if (!readyFile.empty()) {
    Json ready = {{"api", api.baseUrl()}, {"relays", scenario->relays}, {"demo_user_id", scenario->demoUserId}};
    Json accounts = Json::array();
    for (const auto& a : scenario->accounts)
      accounts.push_back({{"user_id", a.userId}, {"email", a.email}, {"tunnels", a.tunnelIds}});
    ready["accounts"] = accounts;
    if (auto st = writeFileAtomic(readyFile, jsonIndent(ready), 0644); !st) {
      std::cerr << "vdft-sim: " << st.error().message() << "\n";
      return 1;
    }
  }

  Signal stop;
  {
    // The inner block ends the watch as soon as the wait is over, before the shutdown steps run.
    platform::InterruptWatch watch(stop);
    stop.wait();
  }
  // The API stops before the nodes because its freeze requests call into them through plain
  // pointers.
  api.stop();
  for (auto& n : nodes) n->stop();
  std::cout << "vdft-sim stopped\n";
  return 0;
}
