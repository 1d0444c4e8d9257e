// Runs the built vdft binary as a user would and checks output and exit status.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "support/config_env.hpp"

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs `vdft <args>` with a private HOME; stdout and stderr are captured separately.
Outcome runVdft(const std::string& args, const vdft::test::TempHome& home) {
  const char* bin = std::getenv("VDFT_BIN");
  EXPECT_NE(bin, nullptr) << "VDFT_BIN is not set";
  if (bin == nullptr) return {};
  std::string errFile = home.path() + "/stderr.txt";
  // timeout bounds a hung binary; NO_COLOR keeps the text plain even on a terminal.
  std::string cmd = "NO_COLOR=1 timeout 20 '" + std::string(bin) + "' " + args + " 2>'" + errFile + "'";
  Outcome o;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
  int raw = ::pclose(p);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (FILE* f = std::fopen(errFile.c_str(), "r")) {
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) o.err.append(buf.data(), n);
    std::fclose(f);
  }
  return o;
}

TEST(CliBinary, VersionHelpAndUnknownCommand) {
  vdft::test::TempHome home;

  Outcome v = runVdft("version", home);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("vdft v", 0), 0u) << v.out;
  EXPECT_EQ(v.out.back(), '\n');
  EXPECT_EQ(v.out.find('\n'), v.out.size() - 1);  // exactly one line
  EXPECT_EQ(v.err, "");

  Outcome h = runVdft("help", home);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("\nVeldrift CLI v", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("\n  dashboard (ui, home, cli)  Open the Veldrift CLI dashboard\n"), std::string::npos);
  EXPECT_EQ(h.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(h.err, "");

  Outcome u = runVdft("frobnicate", home);
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.out, "");
  EXPECT_EQ(u.err, "unknown command: frobnicate\nRun 'vdft help' for usage.\n");

  Outcome uh = runVdft("help frobnicate", home);
  EXPECT_EQ(uh.status, 1);
  EXPECT_EQ(uh.err, "unknown command: frobnicate\nRun 'vdft help' to list every command.\n");
}

}  // namespace
