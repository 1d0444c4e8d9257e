// End-to-end fixtures for the front end: a vdft-sim process on loopback, and runs of the
// built vdft binary with a private HOME pointed at it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace vdft::test {

struct RunResult {
  std::string out, err;
  int status = -1;  // exit status; -1 when killed (time limit) or not started
};

// The simulator as a child process, with its own relay address so parallel tests differ.
class SimProcess {
 public:
  explicit SimProcess(const std::string& scenarioJson = "");
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return pid_ > 0 && !api_.empty(); }
  const std::string& api() const { return api_; }
  const Json& ready() const { return ready_; }
  // POST (or another method) to the admin interface; the parsed answer or null.
  Json admin(const std::string& method, const std::string& path, const Json& body = Json::object()) const;
  // The only pending device user code, waited for up to `limit`.
  std::string waitForUserCode(std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string api_;
  Json ready_;
};

// `vdft <args>` with HOME = `home`, VDFT_DEV=1, VDFT_API_BASE = `api`, NO_COLOR, no
// terminal; `stdinText` is its standard input. Killed after `limit`.
RunResult runVdft(const std::vector<std::string>& args, const std::string& home, const std::string& api,
                  const std::string& stdinText = "", std::chrono::seconds limit = std::chrono::seconds(30),
                  const std::map<std::string, std::string>& extraEnv = {});

// The processes still running (zombies left out) whose environment holds exactly `entry`
// ("HOME=/tmp/..."): what a test's runs of vdft left behind, daemons and their children.
std::set<int> processesWithEnv(const std::string& entry);

// A program built next to vdft (vdft-altver-old, vdft-altver-new); "" without VDFT_BIN.
std::string siblingBinary(const std::string& name);

// `runVdft` with another executable (a front end of another version).
RunResult runBinary(const std::string& bin, const std::vector<std::string>& args, const std::string& home,
                    const std::string& api, const std::string& stdinText = "",
                    std::chrono::seconds limit = std::chrono::seconds(30));

// A loopback HTTP server answering every GET with `body`, on a port of the system's choice.
class WebServer {
 public:
  explicit WebServer(std::string body);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// GET http://<hostPort>/ with curl, retried until it answers or `limit` passes; the body.
std::string curlUntilAnswered(const std::string& hostPort, std::chrono::milliseconds limit);

// The same, started in the background; `wait` collects it.
class VdftProcess {
 public:
  VdftProcess(const std::vector<std::string>& args, const std::string& home, const std::string& api,
              const std::map<std::string, std::string>& extraEnv = {});
  ~VdftProcess();
  RunResult wait(std::chrono::seconds limit);
  // Reads standard output until `seen` holds for what it printed so far; false at the limit
  // or when the output ends first. What was read is part of wait()'s result.
  bool waitForOut(const std::function<bool(const std::string&)>& seen, std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string early_;
};

}  // namespace vdft::test
