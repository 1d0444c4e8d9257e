// Live views on a real terminal (tmux): the alternate screen is left and the cursor shown
// again when the user presses Ctrl+C.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class Tmux {
 public:
  Tmux() : sock_("vdft-front-" + std::to_string(::getpid())) {}
  ~Tmux() { sh(base() + " kill-server 2>/dev/null"); }
  std::string base() const { return "tmux -L " + sock_ + " -f /dev/null"; }
  // Runs `command` under bash (which, unlike some shells, carries on after a child that
  // handled Ctrl+C itself) in a detached 120x40 session.
  bool start(const std::string& dir, const std::string& command) {
    std::string script = dir + "/run.sh";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
      std::fputs(command.c_str(), f);
      std::fclose(f);
    }
    sh(base() + " new-session -d -s t -x 120 -y 40 'bash " + script + "'");
    return sh(base() + " has-session -t t 2>&1").empty();
  }
  std::string screen() const { return sh(base() + " capture-pane -p -t t"); }
  std::string query(const std::string& fmt) const { return sh(base() + " display-message -p -t t '" + fmt + "'"); }
  void keys(const std::string& k) const { sh(base() + " send-keys -t t " + k); }
  // Waits until the visible screen contains `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string sock_;
};

TEST(FrontLive, CtrlCLeavesTheLiveViewCleanly) {
  const char* bin = std::getenv("VDFT_BIN");
  ASSERT_NE(bin, nullptr);
  vdft::test::TempDir home;
  Tmux tmux;
  ASSERT_TRUE(tmux.start(home.path(), "env HOME=" + home.path() + " NO_COLOR=1 " + bin +
                                          " ps 1; echo EXIT=$?; sleep 30\n"));
  ASSERT_TRUE(tmux.waitFor("↻ live · every 1s · Ctrl+C to exit", 10s)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("No background daemon — no running sessions."), std::string::npos);
  EXPECT_EQ(tmux.query("#{alternate_on}"), "1\n");
  EXPECT_EQ(tmux.query("#{cursor_flag}"), "0\n");

  tmux.keys("C-c");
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
  ASSERT_TRUE(tmux.waitFor("EXIT=0", 10s)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("No background daemon — no running sessions."), std::string::npos);
  EXPECT_EQ(tmux.screen().find("↻ live"), std::string::npos);
}

}  // namespace
