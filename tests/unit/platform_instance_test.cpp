// What the daemon asks of the operating system about itself: a lock only one holder can take
// and that goes with its holder, the path of its own executable once an upgrade replaced the
// file, and a helper program it can end when it is asked to stop.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "platform/file_lock.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "platform/stoppable_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_fixtures.hpp"

extern char** environ;

namespace vdft::platform {
namespace {

using namespace std::chrono_literals;
using vdft::testing::eventually;

TEST(FileLock, OneHolderAtATimeUntilItLetsGo) {
  test::TempDir dir;
  const std::string path = joinPath(dir.path(), "daemon.lock");
  auto first = FileLock::tryLock(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another open of the same file, even in this process, cannot take it.
  auto second = FileLock::tryLock(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Moved, it is still held; released, the next one gets it; the file stays.
  FileLock moved = std::move(**first);
  EXPECT_FALSE(*FileLock::tryLock(path));
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(fileExists(path));
  {
    auto third = FileLock::tryLock(path);
    ASSERT_TRUE(third && *third);
    EXPECT_TRUE((*third)->held());
  }  // the destructor gives it up
  EXPECT_TRUE(*FileLock::tryLock(path));

  // A directory that cannot hold the file is an error, not "someone else has it".
  EXPECT_FALSE(FileLock::tryLock(joinPath(dir.path(), "missing/daemon.lock")));
}

// A holder that is killed gives the lock up with its process: a crash never blocks the next
// daemon. (The holder is flock(1), a separate process that can be killed for real; with -o
// the command it runs does not share the lock.)
TEST(FileLock, AKilledHolderLeavesItFree) {
  test::TempDir dir;
  const std::string path = joinPath(dir.path(), "daemon.lock");
  const std::string ready = joinPath(dir.path(), "ready");
  std::vector<std::string> args = {"flock", "-o", "-x", path, "sh", "-c", "echo $$ > " + ready + "; exec sleep 60"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t holder = 0;
  ASSERT_EQ(::posix_spawnp(&holder, "flock", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(eventually([&] { return readFile(ready).value_or("").size() > 1; }, 10s));
  EXPECT_FALSE(*FileLock::tryLock(path));

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  auto after = FileLock::tryLock(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  ::kill(std::stoi(*readFile(ready)), SIGKILL);
}

TEST(RunningExecutable, AReplacedFileIsFoundUnderItsOwnName) {
  auto exists = [](std::map<std::string, bool> files) {
    return [files](const std::string& p) { return files.contains(p) && files.at(p); };
  };
  struct Case {
    const char* name;
    std::string link;
    std::map<std::string, bool> running, present;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a file in place", "/opt/vdft/vdft", {{"/opt/vdft/vdft", true}}, {{"/opt/vdft/vdft", true}}, "/opt/vdft/vdft"},
      {"replaced: the new file is used", "/opt/vdft/vdft (deleted)", {}, {{"/opt/vdft/vdft", true}}, "/opt/vdft/vdft"},
      {"removed, nothing in its place", "/opt/vdft/vdft (deleted)", {}, {}, "/opt/vdft/vdft (deleted)"},
      {"a file really named so", "/opt/x (deleted)", {{"/opt/x (deleted)", true}}, {{"/opt/x", true}},
       "/opt/x (deleted)"},
      {"the suffix alone is not a path", " (deleted)", {}, {}, " (deleted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executableFromProcLink(c.link, exists(c.running), exists(c.present)), c.want);
  }
  // This test program's own path is a file in place.
  auto self = runningExecutable();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(fileExists(*self));
  EXPECT_FALSE(self->ends_with(" (deleted)"));
}

// A stop asks the child's whole group to end (SIGTERM), still takes what it writes while it
// winds down, and kills what is left once the grace is over.
TEST(RunProcessUntil, AStopEndsTheChildAndWhatItStarted) {
  struct Case {
    const char* name;
    const char* onTerm;  // the shell's trap for SIGTERM
    std::chrono::milliseconds grace;
    int exitCode, signal;
    std::string output;
  };
  const Case cases[] = {
      {"ends when asked", "echo bye; exit 5", 60s, 5, 0, "started\nbye\n"},
      // '' ignores SIGTERM, in the grandchild as well: both are killed after the grace.
      {"ignores the request", "", 100ms, -1, SIGKILL, "started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string pids = joinPath(dir.path(), "pids");
    Signal stop;
    // The child starts a grandchild that keeps the output pipe open, then both wait.
    const std::string script = std::string("trap '") + c.onTerm + "' TERM; echo started; sleep 60 & echo $$ $! > " +
                               pids + "; wait; wait";
    auto run = std::async(std::launch::async, [&] { return runProcessUntil({"/bin/sh", "-c", script}, stop, c.grace); });
    ASSERT_TRUE(eventually([&] { return fileExists(pids) && readFile(pids)->find(' ') != std::string::npos; }, 10s));
    stop.fire();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    auto r = run.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->result.signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(r->result.exitCode, c.exitCode);
    }
    EXPECT_EQ(r->result.output, c.output);
    int child = 0, grandchild = 0;
    std::istringstream(*readFile(pids)) >> child >> grandchild;
    EXPECT_TRUE(processExited(child));
    EXPECT_TRUE(eventually([&] { return processExited(grandchild); }, 10s));
  }

  // Fired before the start: the child is ended at once.
  Signal fired;
  fired.fire();
  auto late = runProcessUntil({"/bin/sh", "-c", "sleep 60"}, fired);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->stopped);
}

TEST(RunProcessUntil, WithoutAStopItRunsToTheEnd) {
  Signal stop;
  auto r = runProcessUntil({"/bin/sh", "-c", "read x; echo out; echo err >&2; exit 3"}, stop);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(r->result.exitCode, 3);
  EXPECT_EQ(r->result.output, "out\nerr\n");  // standard input is empty, never ours
  stop.fire();  // after the end: nothing left to do
  EXPECT_FALSE(runProcessUntil({"/nonexistent/vdft", "version"}, stop));
  EXPECT_FALSE(runProcessUntil({}, stop));
}

}  // namespace
}  // namespace vdft::platform
