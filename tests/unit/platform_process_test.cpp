// Running helper programs: input, output, exit codes, signals and programs that are missing.
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "private/tool.hpp"

namespace vdft::platform {
namespace {

TEST(RunProcess, InputOutputAndExitCode) {
  auto r = runProcess({"sh", "-c", "cat; echo err >&2; exit 3"}, "line one\nline two\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "line one\nline two\nerr\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->signal, 0);
  // Without input the child reads the end at once instead of waiting on our terminal.
  auto none = runProcess({"sh", "-c", "cat; echo done"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->output, "done\n");
  // A child that leaves without reading a large input does not stop us.
  auto early = runProcess({"true"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->exitCode, 0);
}

TEST(RunProcess, SignalsAndMissingPrograms) {
  auto killed = runProcess({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exitCode, -1);
  EXPECT_EQ(killed->signal, 15);
  EXPECT_FALSE(runProcess({"vdft-no-such-program"}));
  EXPECT_FALSE(runProcess({}));

  // The tool runner's words for the same endings.
  auto tool = privnet::runProcess("sh", {"-c", "kill -TERM $$"}, "");
  ASSERT_TRUE(tool.failure);
  EXPECT_EQ(tool.failure->message(), "signal: Terminated");
  auto status = privnet::runProcess("sh", {"-c", "echo out; exit 4"}, "");
  ASSERT_TRUE(status.failure);
  EXPECT_EQ(status.failure->message(), "exit status 4");
  EXPECT_EQ(status.output, "out\n");
  auto missing = privnet::runProcess("vdft-no-such-program", {}, "");
  ASSERT_TRUE(missing.failure);
  EXPECT_NE(missing.failure->message().find("vdft-no-such-program"), std::string::npos);
}

}  // namespace
}  // namespace vdft::platform
