#include "private/tool.hpp"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/strings.hpp"

extern char** environ;

namespace vdft::privnet {

std::string psLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

Error toolError(const std::string& program, const ToolOutcome& outcome) {
  Error failure = outcome.failure ? *outcome.failure : Error("failed");
  return Error::withCause(fmt::format("{}: {}: {}", program, failure.message(), trim(outcome.output)), failure);
}

Status run(const std::string& program, const std::vector<std::string>& args, const ToolRunner& runner) {
  ToolOutcome o = runner(program, args, "");
  if (o.failure) return fail(toolError(program, o));
  return {};
}

ToolOutcome runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  ToolOutcome out;
  int outPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    out.failure = systemError("pipe", errno);
    return out;
  }
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    out.failure = systemError("pipe", errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  std::vector<std::string> argv0{program};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    out.failure = Error(fmt::format("exec: {}: {}", program, std::strerror(rc)));
    return out;
  }
  // The input is written beside the reader so a tool that answers before reading all of
  // it cannot block us.
  std::thread writer([fd = inPipe[1], &input] {
    // A tool that exits early must not kill us: SIGPIPE stays pending on this thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outPipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(outPipe[0]);
  writer.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.failure = Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    out.failure = Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  }
  return out;
}

}  // namespace vdft::privnet
