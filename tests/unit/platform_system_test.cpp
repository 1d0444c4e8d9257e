// The OS boundary's pure parts that every platform runs: the full paths of system programs,
// the Linux texts of socket errors (Winsock numbers included), the console test, and the
// replacing rename's patience with a busy target.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/error_text.hpp"
#include "base/file.hpp"
#include "platform/system_program.hpp"
#include "platform/terminal.hpp"

namespace vdft {
namespace {

using namespace std::chrono_literals;

// Names as callers write them, each to its file under the system directory; anything that is
// a path of its own, or could climb out of the directory, gives no path at all.
TEST(SystemProgram, PathsUnderTheSystemDirectory) {
  const std::string sys = "C:\\Windows\\system32";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"rundll32", sys + "\\rundll32.exe"},
      {"schtasks", sys + "\\schtasks.exe"},
      {"sc.exe", sys + "\\sc.exe"},
      {"icacls", sys + "\\icacls.exe"},
      {"cmd", sys + "\\cmd.exe"},
      {"mode", sys + "\\mode.com"},
      {"MODE.COM", sys + "\\mode.com"},
      {"powershell", sys + "\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"PowerShell.exe", sys + "\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"", ""},
      {".\\rundll32.exe", ""},
      {"..\\evil", ""},
      {"..", ""},
      {"sub\\tool.exe", ""},
      {"sub/tool", ""},
      {"D:tool.exe", ""},
      {"C:\\Temp\\sc.exe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::systemProgramPath(sys, c.name), c.want) << c.name;
  // A directory given with its trailing separator is not doubled; an unknown one gives nothing.
  EXPECT_EQ(platform::systemProgramPath("C:\\Windows\\System32\\", "sc"), "C:\\Windows\\System32\\sc.exe");
  EXPECT_EQ(platform::systemProgramPath("", "sc"), "");

  EXPECT_TRUE(platform::isProgramPath("C:\\Windows\\system32\\sc.exe"));
  EXPECT_TRUE(platform::isProgramPath("/usr/bin/systemctl"));
  EXPECT_TRUE(platform::isProgramPath("D:tool"));
  EXPECT_FALSE(platform::isProgramPath("powershell.exe"));
}

// Here system programs are found on PATH (which never holds the current directory unless the
// user put it there), and a web address goes to xdg-open as one argument.
TEST(SystemProgram, LinuxNamesAndUrlOpener) {
  EXPECT_EQ(platform::systemProgram("systemctl"), "systemctl");
  EXPECT_EQ(platform::urlOpenerCommand("https://example.test/a b"),
            (std::vector<std::string>{"xdg-open", "https://example.test/a b"}));
}

std::string linuxText(int err) {
  std::string t = std::strerror(err);
  t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// Every text of the table is Linux's own for the same error, so Windows prints what Linux
// prints; Winsock's numbers find them too.
TEST(SocketErrorText, TheTableHoldsLinuxTexts) {
  ASSERT_FALSE(socketErrorNames().empty());
  for (const auto& n : socketErrorNames()) {
    ASSERT_NE(n.posix, -1) << n.text << ": Linux has every one of these errno values";
    EXPECT_EQ(n.text, linuxText(n.posix)) << n.winsock;
    EXPECT_EQ(winsockErrorText(n.winsock), n.text);
    EXPECT_EQ(osErrorText(n.posix), n.text);
  }
  struct Case {
    int winsock;
    std::string want;
  } cases[] = {
      {10061, "connection refused"},     {10060, "connection timed out"},
      {10051, "network is unreachable"}, {10065, "no route to host"},
      {10054, "connection reset by peer"}, {10048, "address already in use"},
      {11001, ""},  // a resolver error is not a socket error
      {61, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(winsockErrorText(c.winsock), c.want) << c.winsock;
}

// The messages built from error numbers and error codes use the same texts.
TEST(SocketErrorText, MessagesFromNumbersAndCodes) {
  Error e = systemError("dial tcp 127.0.0.1:9", ECONNREFUSED);
  EXPECT_EQ(e.message(), "dial tcp 127.0.0.1:9: connection refused");
  EXPECT_TRUE(e.is("errno:" + std::to_string(ECONNREFUSED)));
  EXPECT_EQ(errorCodeText(std::error_code(ETIMEDOUT, std::system_category())), "connection timed out");
  EXPECT_EQ(errorCodeText(std::make_error_code(std::errc::network_unreachable)), "network is unreachable");
  // Asio's errors by the same texts: its system category (on Windows worded by FormatMessage)
  // goes through the table, its resolver and end-of-file errors keep their own words.
  EXPECT_EQ(errorCodeText(asio::error::connection_refused), "connection refused");
  EXPECT_EQ(errorCodeText(asio::error::timed_out), "connection timed out");
  EXPECT_EQ(errorCodeText(asio::error::eof), "end of file");
}

// The words Winsock's lookup failures get are those Asio's resolver gives the same failures
// here, so "lookup x: host not found (authoritative)" reads alike on both systems.
TEST(SocketErrorText, ResolverErrorsInLinuxWords) {
  struct Case {
    int winsock;
    std::error_code here;
  } cases[] = {
      {11001, asio::error::host_not_found},  {11002, asio::error::host_not_found_try_again},
      {11003, asio::error::no_recovery},     {11004, asio::error::no_data},
      {10109, asio::error::service_not_found},
  };
  ASSERT_EQ(resolverErrorNames().size(), std::size(cases));
  for (const auto& c : cases) {
    std::string want = errorCodeText(c.here);
    EXPECT_EQ(winsockResolverText(c.winsock), want) << c.winsock;
    EXPECT_FALSE(want.starts_with("asio.")) << want;  // a wording, not the category's "asio.netdb error"
  }
  EXPECT_EQ(winsockResolverText(10061), "");
}

// A console is a terminal; the null device, a file and a closed descriptor are not, even
// though the null device is a character device too.
TEST(Console, TerminalsOnly) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(platform::isConsole(null));
  ::close(null);
  EXPECT_FALSE(platform::isConsole(null));
  EXPECT_FALSE(platform::isConsole(-1));

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int pty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(pty, 0);
  EXPECT_TRUE(platform::isConsole(pty));
  ::close(pty);
  ::close(master);
  // Nothing to ask about the console's width here: no program is started.
  EXPECT_EQ(platform::consoleModeListing(), "");
}

// The rename's retry: a target that is busy for a while is waited for, a busy one that stays
// busy gives up once the pauses reach the limit, and other errors are never retried.
TEST(RenameRetry, WaitsForABusyTargetWithinItsLimit) {
  std::vector<std::chrono::milliseconds> pauses;
  RenameRetry retry{.limit = 100ms, .firstPause = 1ms, .maxPause = 16ms,
                    .pause = [&](std::chrono::milliseconds p) { pauses.push_back(p); }};
  auto busy = [](const Error& e) { return e.is("busy"); };
  auto busyError = [] { return fail(Error("rename a: the file is in use", "busy")); };

  int calls = 0;
  Status st = retryWhileBusy([&]() -> Status { return ++calls < 4 ? Status(busyError()) : Status(); }, busy, retry);
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1ms, 2ms, 4ms}));

  pauses.clear();
  calls = 0;
  st = retryWhileBusy([&]() -> Status { ++calls; return busyError(); }, busy, retry);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename a: the file is in use");
  std::chrono::milliseconds total{0};
  for (auto p : pauses) {
    EXPECT_LE(p, 16ms);
    total += p;
  }
  EXPECT_EQ(total, 100ms);  // the last pause is cut to what the limit leaves
  EXPECT_EQ(calls, static_cast<int>(pauses.size()) + 1);

  pauses.clear();
  calls = 0;
  st = retryWhileBusy([&]() -> Status { ++calls; return fail(Error("rename a: access is denied", "5")); }, busy, retry);
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
}  // namespace vdft
