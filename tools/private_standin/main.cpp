// A stand-in for the private-network service, so that vdft's installation, control and
// call paths run end to end where the real service does not exist. It serves the call
// protocol on its endpoint (a Unix socket), keeps "identity.json" and one "network-*.json"
// journal per connected network in its directory, and reports why it cannot start in
// "startup-error.log". It changes no system network settings: its journal entries undo
// nothing but themselves ("true").
//
// Test hooks, read from its own (root-only) directory: "standin-fail-startup" makes it
// write that file's text to "startup-error.log" and exit 1; "standin-pending-approval"
// makes "register" and "connect" answer "approval_required".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "private/identity_store.hpp"
#include "private/install.hpp"
#include "private/journal.hpp"
#include "private/protocol.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::privnet {
namespace {

volatile std::sig_atomic_t gStop = 0;

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool validId(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

class Standin {
 public:
  explicit Standin(ServiceConfig cfg) : cfg_(std::move(cfg)) {}

  Response handle(const Request& req) {
    Response r;
    r.schema = kProtocolSchema;
    r.serviceVersion = std::string(build::kVersion);
    r.serviceBuildId = std::string(build::kPrivateBuildId);
    r.ok = true;
    auto refuse = [&](std::string code, std::string msg) {
      r.ok = false;
      r.errorCode = std::move(code);
      r.error = std::move(msg);
      return r;
    };
    if (req.schema != kProtocolSchema) return refuse("schema_mismatch", "unsupported request schema");
    auto loaded = loadIdentity(cfg_.dir);
    if (!loaded) return refuse("identity_error", loaded.error().error.message());
    Devices devices = loaded->devices;
    const std::string& op = req.operation;
    bool pending = fileExists(joinPath(cfg_.dir, "standin-pending-approval"));
    if (op == "status") {
      fillStates(devices, r);
      return r;
    }
    if (op == "register") {
      if (req.workspace.empty() || !validId(req.workspace)) return refuse("invalid_request", "workspace is required");
      if (req.userToken.empty()) return refuse("unauthorized", "user token is required");
      if (pending) return refuse("approval_required", "device is waiting for approval");
      DeviceIdentity& d = devices[req.workspace];
      if (d.id.empty()) d.id = randomHex(16);
      d.machine = req.name.empty() ? "device" : req.name;
      d.credential = randomHex(32);
      d.workspace = req.workspace;
      if (auto s = saveIdentity(cfg_.dir, devices); !s) return refuse("identity_error", s.error().message());
      r.nodeId = d.id;
      return r;
    }
    if (op == "connect" || op == "disconnect") {
      if (!validId(req.network)) return refuse("invalid_request", "network is required");
      auto it = devices.find(req.workspace);
      if (it == devices.end()) return refuse("not_registered", "this device is not authorized for the workspace");
      if (op == "connect" && pending) return refuse("membership_pending", "network membership is waiting for approval");
      std::string journal = joinPath(cfg_.dir, "network-" + req.network + ".json");
      if (op == "connect") {
        Enrollment& e = it->second.networks[req.network];
        if (e.publicKey.empty()) {
          e.privateKey = randomHex(32);
          e.publicKey = randomHex(32);
        }
        e.desired = true;
        e.revision += 1;
        Change c;
        c.program = "true";
        c.args = {"add", req.network};
        c.undoProgram = "true";
        c.undoArgs = {"delete", req.network};
        c.done = true;
        if (auto s = save(Journal{journal, {c}}); !s) return refuse("journal_error", s.error().message());
      } else {
        it->second.networks.erase(req.network);
        auto j = LoadJournal(journal);
        if (j) (void)revert(*j, [](auto&... a) { return Execute(a...); }, false);
      }
      if (auto s = saveIdentity(cfg_.dir, devices); !s) return refuse("identity_error", s.error().message());
      fillStates(devices, r);
      return r;
    }
    if (op == "forget") {
      if (req.workspace.empty()) return refuse("invalid_request", "workspace is required");
      devices.erase(req.workspace);
      if (auto s = saveIdentity(cfg_.dir, devices); !s) return refuse("identity_error", s.error().message());
      return r;
    }
    if (op == "services") return r;
    if (op == "interfaces") {
      r.interfaces.push_back(R"({"name":"standin0","kind":"tun"})");
      return r;
    }
    if (op == "diagnostics") {
      fillStates(devices, r);
      return r;
    }
    if (op == "test") {
      if (req.network.empty() || req.peer.empty()) return refuse("invalid_request", "network and peer are required");
      State s;
      s.networkId = req.network;
      s.state = "connected";
      s.test = ConnectionTest{req.peer, std::time(nullptr), std::time(nullptr), true};
      r.states.push_back(s);
      return r;
    }
    return refuse("unknown_operation", "unknown operation " + op);
  }

 private:
  static void fillStates(const Devices& devices, Response& r) {
    for (auto& [ws, d] : devices) {
      for (auto& [net, e] : d.networks) {
        State s;
        s.networkId = net;
        s.state = e.desired ? "connected" : "disconnected";
        s.transport = "direct";
        s.revision = e.revision;
        r.states.push_back(s);
      }
    }
  }
  ServiceConfig cfg_;
};

// Only the controlling user and root may talk to the service.
bool peerAllowed(int fd, const std::string& controller) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || std::to_string(cred.uid) == controller;
}

int serve(const std::string& configPath) {
  auto text = readFile(configPath);
  if (!text) {
    std::fprintf(stderr, "read configuration: %s\n", text.error().message().c_str());
    return 1;
  }
  auto cfg = decodeServiceConfig(*text);
  if (!cfg) {
    std::fprintf(stderr, "parse configuration: %s\n", cfg.error().message().c_str());
    return 1;
  }
  auto failStartup = [&](const std::string& why) {
    (void)writeFile(joinPath(cfg->dir, "startup-error.log"), why + "\n", 0600);
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  };
  if (auto hook = readFile(joinPath(cfg->dir, "standin-fail-startup"))) return failStartup(trim(*hook));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (cfg->endpoint.empty() || cfg->endpoint.size() >= sizeof addr.sun_path) return failStartup("invalid endpoint");
  std::memcpy(addr.sun_path, cfg->endpoint.c_str(), cfg->endpoint.size() + 1);
  ::unlink(cfg->endpoint.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    return failStartup(std::string("listen on ") + cfg->endpoint + ": " + std::strerror(errno));
  }
  // Access is decided per connection from the peer's credentials.
  ::chmod(cfg->endpoint.c_str(), 0666);
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  Standin standin(*cfg);
  while (!gStop) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    Response resp;
    if (!peerAllowed(c, cfg->controller)) {
      resp = Response{kProtocolSchema, "", "", false, "access denied", "access_denied", "", {}, {}, {}};
    } else if (auto req = decodeRequest(line.substr(0, line.find('\n')))) {
      resp = standin.handle(*req);
    } else {
      resp = Response{kProtocolSchema, "", "", false, req.error().message(), "invalid_request", "", {}, {}, {}};
    }
    std::string out = encodeResponse(resp) + "\n";
    (void)!::write(c, out.data(), out.size());
    ::close(c);
  }
  ::close(fd);
  ::unlink(cfg->endpoint.c_str());
  return 0;
}

}  // namespace
}  // namespace vdft::privnet

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--config") return vdft::privnet::serve(argv[2]);
  std::fprintf(stderr, "usage: %s --config SERVICE_JSON\n", argv[0]);
  return 2;
}
