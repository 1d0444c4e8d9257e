#include "support/front_env.hpp"

#include "base/file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace vdft::test {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts argv with the given environment additions and pipes for all three streams.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int* inFd,
            int* outFd, int* errFd, const std::string& logPath = "") {
  int in[2], o[2], e[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    if (!logPath.empty()) {
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
    }
    ::setsid();  // no controlling terminal: the binary sees pipes, as when piped
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(o[1]);
  ::close(e[1]);
  *inFd = in[1];
  *outFd = o[0];
  *errFd = e[0];
  return pid;
}

RunResult collect(pid_t pid, int outFd, int errFd, std::chrono::seconds limit) {
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true, killed = false;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 200))) < 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
      else (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(outFd);
  ::close(errFd);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  r.status = !killed && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::map<std::string, std::string> vdftEnv(const std::string& home, const std::string& api) {
  return {{"HOME", home}, {"VDFT_DEV", "1"}, {"VDFT_API_BASE", api}, {"VDFT_API_BASE_SECONDARY", ""},
          {"NO_COLOR", "1"}, {"COLUMNS", "100"}, {"PATH", "/usr/bin:/bin"}};
}

std::string vdftBin() {
  const char* bin = std::getenv("VDFT_BIN");
  return bin ? bin : "";
}

}  // namespace

SimProcess::SimProcess(const std::string& scenarioJson) {
  // CTest passes only VDFT_BIN through the discovered tests' environment list; the simulator
  // is built next to vdft.
  std::string simBin;
  if (const char* env = std::getenv("VDFT_SIM_BIN")) simBin = env;
  else if (const char* vdft = std::getenv("VDFT_BIN")) simBin = dirName(vdft) + "/vdft-sim";
  if (simBin.empty()) return;
  const char* bin = simBin.c_str();
  // A relay address of our own: 127.0.<pid-derived>.<x>, never 127.0.0.2 used by unit tests.
  unsigned p = static_cast<unsigned>(::getpid());
  std::string relay = "127.0." + std::to_string(10 + p % 200) + "." + std::to_string(2 + (p / 200) % 250);
  std::string readyFile = dir_.path() + "/ready.json";
  std::vector<std::string> argv = {bin, "--relay", relay, "--ready-file", readyFile};
  if (!scenarioJson.empty()) {
    std::ofstream(dir_.path() + "/scenario.json") << scenarioJson;
    argv.push_back("--scenario");
    argv.push_back(dir_.path() + "/scenario.json");
  }
  int in, o, e;
  pid_ = spawn(argv, {}, &in, &o, &e, dir_.path() + "/sim.log");
  if (pid_ < 0) return;
  ::close(in);
  ::close(o);
  ::close(e);
  for (int i = 0; i < 200 && api_.empty(); ++i) {
    std::string text = readAll(readyFile);
    if (!text.empty()) {
      auto j = parseJson(text);
      if (j && j->is_object()) {
        ready_ = *j;
        api_ = ready_.value("api", "");
      }
    }
    if (api_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Json SimProcess::admin(const std::string& method, const std::string& path, const Json& body) const {
  httplib::Client c(api_);
  c.set_connection_timeout(3);
  c.set_read_timeout(5);
  httplib::Result r = method == "GET"      ? c.Get("/_admin" + path)
                       : method == "DELETE" ? c.Delete("/_admin" + path)
                                            : c.Post("/_admin" + path, body.dump(), "application/json");
  if (!r) return nullptr;
  auto j = parseJson(r->body);
  return j ? *j : Json(nullptr);
}

std::string SimProcess::waitForUserCode(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Json j = admin("GET", "/device-codes");
    if (j.is_object() && j.contains("pending") && j["pending"].is_array() && !j["pending"].empty())
      return j["pending"][0].get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::set<int> processesWithEnv(const std::string& entry) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = readAll((proc.path() / "environ").string());
    bool has = false;
    for (std::size_t at = 0; at < env.size() && !has;) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      has = env.compare(at, end - at, entry) == 0;
      at = end + 1;
    }
    if (!has) continue;
    std::string stat = readAll((proc.path() / "stat").string());
    auto close = stat.rfind(") ");
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.insert(std::stoi(name));
  }
  return out;
}

std::string siblingBinary(const std::string& name) {
  std::string bin = vdftBin();
  return bin.empty() ? "" : dirName(bin) + "/" + name;
}

RunResult runBinary(const std::string& bin, const std::vector<std::string>& args, const std::string& home,
                    const std::string& api, const std::string& stdinText, std::chrono::seconds limit) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  int in, o, e;
  pid_t pid = spawn(argv, vdftEnv(home, api), &in, &o, &e);
  if (pid < 0) return {};
  if (!stdinText.empty()) {
    [[maybe_unused]] auto n = ::write(in, stdinText.data(), stdinText.size());
  }
  ::close(in);
  return collect(pid, o, e, limit);
}

struct WebServer::Impl {
  httplib::Server server;
  std::thread thread;
};

WebServer::WebServer(std::string body) : impl_(std::make_unique<Impl>()) {
  impl_->server.Get("/", [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

WebServer::~WebServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string curlUntilAnswered(const std::string& hostPort, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string cmd = "curl -fsS --max-time 2 http://" + hostPort + "/ 2>/dev/null";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string body;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) body.append(buf, n);
      if (::pclose(p) == 0) return body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

RunResult runVdft(const std::vector<std::string>& args, const std::string& home, const std::string& api,
                  const std::string& stdinText, std::chrono::seconds limit,
                  const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> argv{vdftBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = vdftEnv(home, api);
  for (const auto& [k, v] : extraEnv) env[k] = v;
  int in, o, e;
  pid_t pid = spawn(argv, env, &in, &o, &e);
  if (pid < 0) return {};
  if (!stdinText.empty()) {
    [[maybe_unused]] auto n = ::write(in, stdinText.data(), stdinText.size());
  }
  ::close(in);
  return collect(pid, o, e, limit);
}

VdftProcess::VdftProcess(const std::vector<std::string>& args, const std::string& home, const std::string& api,
                         const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> argv{vdftBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = vdftEnv(home, api);
  for (const auto& [k, v] : extraEnv) env[k] = v;
  int in;
  pid_ = spawn(argv, env, &in, &outFd_, &errFd_);
  if (pid_ > 0) ::close(in);
}

VdftProcess::~VdftProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(outFd_);
    ::close(errFd_);
  }
}

RunResult VdftProcess::wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return {};
  RunResult r = collect(pid_, outFd_, errFd_, limit);
  r.out.insert(0, early_);
  early_.clear();
  pid_ = -1;
  return r;
}

bool VdftProcess::waitForOut(const std::function<bool(const std::string&)>& seen, std::chrono::seconds limit) {
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!seen(early_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) return false;
    early_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vdft::test
