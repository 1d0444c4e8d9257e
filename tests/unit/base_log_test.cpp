// The process log, exercised on this process's own standard error: what a line may hold, and
// the daemon log's size-based rotation.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "support/terminal_check.hpp"
#include "support/temp_dir.hpp"

namespace vdft {
namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Points standard error at `path` for the test's lifetime and restores it afterwards.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(DaemonLogRotation, RotatesBySizeKeepsTheNewestFilesAndLosesNoRecentLine) {
  test::TempDir dir;
  const std::string log = dir.path() + "/daemon.log";
  const std::string other = dir.path() + "/other.log";
  {
    StderrToFile redirect(other);
    // Standard error is another file: nothing to rotate.
    EXPECT_FALSE(rotateStandardErrorAt(log, {.maxBytes = 1000, .keep = 2}));
  }
  std::ofstream(log) << "2027/01/01 00:00:00 from an earlier run\n";
  const int total = 200;
  {
    StderrToFile redirect(log);
    ASSERT_TRUE(rotateStandardErrorAt(log, {.maxBytes = 1000, .keep = 2}));
    for (int i = 0; i < total; ++i) logf("line {:04d} of the rotation test", i);
  }
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(log + ".1"));
  ASSERT_TRUE(fs::exists(log + ".2"));
  EXPECT_FALSE(fs::exists(log + ".3"));
  for (const auto& p : {log, log + ".1", log + ".2"}) {
    // A file holds at most the limit plus the one line that crossed it.
    EXPECT_LE(fs::file_size(p), 1000u + 64u) << p;
  }
  // Oldest to newest, the kept files hold consecutive lines ending with the last one written.
  std::vector<std::string> kept;
  for (const auto& p : {log + ".2", log + ".1", log}) {
    for (auto& l : readLines(p)) kept.push_back(l);
  }
  ASSERT_GT(kept.size(), 30u);
  int first = std::stoi(kept.front().substr(kept.front().find("line ") + 5, 4));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_NE(kept[i].find(fmt::format("line {:04d} of the rotation test", first + static_cast<int>(i))),
              std::string::npos)
        << kept[i];
  }
  EXPECT_EQ(first + static_cast<int>(kept.size()), total);
}

// A kept file that cannot move on is never overwritten: the turn is skipped and the log grows
// on, every line kept. (Here the oldest name is taken by a directory; on Windows a reader
// holding the oldest file keeps its removal pending the same way.)
TEST(DaemonLogRotation, AKeptFileThatCannotMoveIsNotOverwritten) {
  test::TempDir dir;
  const std::string log = dir.path() + "/daemon.log";
  namespace fs = std::filesystem;
  fs::create_directories(log + ".2/taken");
  std::ofstream(log + ".1") << "2027/01/01 00:00:00 kept\n";
  {
    StderrToFile redirect(log);
    ASSERT_TRUE(rotateStandardErrorAt(log, {.maxBytes = 1000, .keep = 2}));
    for (int i = 0; i < 60; ++i) logf("line {:04d} of the rotation test", i);
  }
  EXPECT_EQ(readLines(log + ".1"), std::vector<std::string>{"2027/01/01 00:00:00 kept"});
  auto lines = readLines(log);
  ASSERT_EQ(lines.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_NE(lines[i].find(fmt::format("line {:04d}", i)), std::string::npos) << lines[i];
}

// A tunnel label or a service error inside a log line is text: the line stays one line on the
// console or in the file, so it can neither drive the terminal nor forge a line of the
// daemon's own.
TEST(ProcessLog, EveryLineIsOneLineOfSafeText) {
  test::TempDir dir;
  const std::string log = dir.path() + "/console.log";
  {
    StderrToFile redirect(log);
    logLine("[Evil\x1b]0;PWNED\x07 TCP] dial failed: HTTP 502\r\n2027/01/01 00:00:00 vdft daemon stopped\xC2\x9B\x7f\xE2\x82");
    logf("[{}] connected", "Web\tTCP");
  }
  const std::string R = "\xEF\xBF\xBD";
  auto lines = readLines(log);
  ASSERT_EQ(lines.size(), 2u);
  const std::string want = "[Evil" + R + "]0;PWNED" + R + " TCP] dial failed: HTTP 502" + R + R +
                           "2027/01/01 00:00:00 vdft daemon stopped" + R + R + R + R;
  EXPECT_EQ(lines[0].substr(20), want);  // after "YYYY/MM/DD HH:MM:SS "
  EXPECT_EQ(lines[1].substr(20), "[Web" + R + "TCP] connected");
  auto content = readFile(log);
  ASSERT_TRUE(content);
  EXPECT_TRUE(test::inertOnTerminal(*content));
}

}  // namespace
}  // namespace vdft
