#include "support/daemon_process.hpp"

#include <fstream>
#include <sstream>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vdft::test {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string vdftBinary() {
  const char* bin = std::getenv("VDFT_BIN");
  return bin ? bin : "";
}

namespace {

pid_t spawnWithOutput(const std::vector<std::string>& args, const std::string& stderrPath, int stdoutFd,
                      const std::string& bin = vdftBinary()) {
  std::vector<std::string> store{bin};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    else if (devnull >= 0) ::dup2(devnull, 1);
    ::execv(store[0].c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

pid_t spawnVdft(const std::vector<std::string>& args, const std::string& stderrPath) {
  return spawnWithOutput(args, stderrPath, -1);
}

pid_t spawnBinary(const std::string& bin, const std::vector<std::string>& args, const std::string& stderrPath) {
  return spawnWithOutput(args, stderrPath, -1, bin);
}

int waitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandOutcome runVdftCommand(const std::vector<std::string>& args, const std::string& stderrPath,
                              std::chrono::milliseconds limit) {
  CommandOutcome o;
  int p[2];
  if (::pipe(p) != 0) return o;
  pid_t pid = spawnWithOutput(args, stderrPath, p[1]);
  ::close(p[1]);
  // Outputs here are short; reading to the end before waiting cannot deadlock.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<std::size_t>(n));
  });
  o.status = waitChild(pid, limit);
  reader.join();
  ::close(p[0]);
  return o;
}

int openFdCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

int threadCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

}  // namespace vdft::test
