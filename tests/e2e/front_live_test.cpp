// Live views on a real terminal (tmux): the alternate screen is left and the cursor shown
// again when the user presses Ctrl+C.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/front_tmux.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

using vdft::test::Tmux;

TEST(FrontLive, CtrlCLeavesTheLiveViewCleanly) {
  const char* bin = std::getenv("VDFT_BIN");
  // Checked before use because appending a null char pointer to a std::string is undefined.
  ASSERT_NE(bin, nullptr);
  vdft::test::TempDir home;
  Tmux tmux;
  // The shell prints the exit status of vdft, then sleeps so that the pane outlives the command
  // and its final screen and flags can still be read.
  ASSERT_TRUE(tmux.start(home.path(), "env HOME=" + home.path() + " NO_COLOR=1 " + bin +
                                          " ps 1; echo EXIT=$?; sleep 30\n"));
  ASSERT_TRUE(tmux.waitFor("↻ live · every 1s · Ctrl+C to exit", 10s)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("No background daemon — no running sessions."), std::string::npos);
  // tmux answers 1 or 0 plus a line end: here the alternate screen is on and the cursor hidden.
  EXPECT_EQ(tmux.query("#{alternate_on}"), "1\n");
  EXPECT_EQ(tmux.query("#{cursor_flag}"), "0\n");

  tmux.keys("C-c");
  // Waiting for the status ensures vdft has ended before the flags are read again. Death by SIGINT
  // would print EXIT=130 instead.
  ASSERT_TRUE(tmux.waitFor("EXIT=0", 10s)) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("↻ live"), std::string::npos);
  EXPECT_EQ(tmux.query("#{alternate_on}"), "0\n");
  EXPECT_EQ(tmux.query("#{cursor_flag}"), "1\n");
}

TEST(FrontLive, OnceOnATerminalPrintsOneSnapshot) {
  const char* bin = std::getenv("VDFT_BIN");
  ASSERT_NE(bin, nullptr);
  vdft::test::TempDir home;
  Tmux tmux;
  ASSERT_TRUE(tmux.start(home.path(),
                         "env HOME=" + home.path() + " NO_COLOR=1 " + bin + " ps --once; echo EXIT=$?; sleep 30\n"));
  // No key is sent, so reaching EXIT=0 shows that --once ends by itself even on a terminal.
  ASSERT_TRUE(tmux.waitFor("EXIT=0", 10s)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("No background daemon — no running sessions."), std::string::npos);
  EXPECT_EQ(tmux.screen().find("↻ live"), std::string::npos);
}

}  // namespace
