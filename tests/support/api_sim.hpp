// A simulated service on loopback for API tests: shared state, a primary and (optionally) a
// secondary server, one signed-in account and device, and client options with short time
// limits, a temporary endpoint state file and captured log lines.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "sim/api_server.hpp"
#include "sim/sim_state.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {

// A loopback URL where nothing listens (connections are refused).
std::string refusedUrl();

// Log lines captured from one or more clients.
class LogCapture {
 public:
  api::LogFn fn();
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class SimService {
 public:
  explicit SimService(bool withSecondary = true);
  ~SimService();

  std::shared_ptr<sim::SimState> state;
  std::unique_ptr<sim::ApiServer> primary;
  std::unique_ptr<sim::ApiServer> secondary;  // null without one
  TempDir dir;
  LogCapture logs;
  std::string userId, deviceId = "dev-0001", token, refreshToken;

  std::string primaryUrl() const { return primary->baseUrl(); }
  std::string secondaryUrl() const { return secondary ? secondary->baseUrl() : ""; }
  std::string statePath() const;
  // Short time limits (300 ms per attempt), the temporary state file, captured logs.
  api::ClientOptions options();
  // A client signed in as the fixture's account and device.
  std::shared_ptr<api::Client> client(const std::string& primaryBase, const std::string& secondaryBase);
  std::shared_ptr<api::Client> client() { return client(primaryUrl(), secondaryUrl()); }
  // Adds a tunnel for the fixture's account and returns its id.
  std::string addTunnel(const std::string& name, int localPort = 25565);
  int count(const std::string& server, const std::string& method, const std::string& pathPrefix) const;
};

}  // namespace vdft::test
