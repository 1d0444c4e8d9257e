// The simulated service's HTTP(S) front: serves SimState's API on a loopback port, applies
// injected faults (delays, canned statuses with JSON or HTML bodies), records every request,
// can refuse connections altogether, and serves the admin interface under "/_admin/".
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "sim/sim_state.hpp"

namespace vdft::sim {

struct ApiServerOptions {
  std::string name = "primary";  // faults and the request log name servers by this
  std::string host = "127.0.0.1";
  int port = 0;                  // 0 = any free port
  std::string certFile{}, keyFile{};  // both set: HTTPS with this certificate
  bool admin = true;             // serve "/_admin/..."
};

class ApiServer {
 public:
  ApiServer(std::shared_ptr<SimState> state, ApiServerOptions options = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  Status start();
  void stop();
  int port() const;
  // "http://127.0.0.1:<port>" (https when a certificate is set).
  std::string baseUrl() const;
  const std::string& name() const;
  // Refusing closes the listening socket, so connection attempts fail at once; accepting
  // again listens on the same port. Safe to call from inside a request handler.
  Status setRefusing(bool refusing);
  bool refusing() const;
  SimState& state() { return *state_; }

 private:
  struct Impl;
  std::shared_ptr<SimState> state_;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and its key as PEM files (for HTTPS tests: it never verifies
// against the system's trust store).
Status writeSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                           const std::string& commonName = "127.0.0.1");

}  // namespace vdft::sim
