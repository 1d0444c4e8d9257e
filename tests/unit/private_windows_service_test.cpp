// The Windows service's registration and the start/stop sequences over a scripted Service
// Control Manager; the Win32 calls themselves are exercised by tests/windows under Wine.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "private/windows_service.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
using namespace std::chrono_literals;

// What the fake manager was asked, and how it answers.
struct Script {
  // Decides between create and change: false from a successful open means that the service does
  // not exist yet, which is not an error.
  bool registered = false;
  // A set error is returned on each matching call until the test clears it; it is not used up.
  std::optional<Error> connectError, openError, configureError, startError, stopError;
  // States reported by successive queries; the last one repeats.
  std::vector<ServiceStatus> states{{kRunning, 0, 0}};
  // Records requests in order, but not status queries, which are only counted in `queries`.
  std::vector<std::string> calls;
  // Filled only by a create or change that succeeds, so an empty value also shows that no
  // registration took effect.
  std::optional<WindowsServiceConfig> applied;
  std::size_t queries = 0;
  std::function<void()> onStart;  // what the service does once asked to start
};

// Keeps no state of its own: the manager owns and destroys each connection, while the record lives
// on in the Script for the test to read.
class FakeScm : public ServiceControlManager {
 public:
  explicit FakeScm(Script& s) : s_(s) {}
  Result<bool> openService() override {
    s_.calls.push_back("open");
    if (s_.openError) return fail(*s_.openError);
    return s_.registered;
  }
  Status createService(const WindowsServiceConfig& c) override { return configure("create", c); }
  Status changeService(const WindowsServiceConfig& c) override { return configure("change", c); }
  Status startService() override {
    s_.calls.push_back("start");
    // Runs before the start error is looked at, so a service can leave a log behind even when the
    // start request itself fails.
    if (s_.onStart) s_.onStart();
    if (s_.startError) return fail(*s_.startError);
    return {};
  }
  Result<ServiceStatus> queryService() override {
    // The counter advances on each call but the index stops at the last state. The list must not
    // be empty, or the subtraction wraps round.
    auto& st = s_.states[std::min(s_.queries++, s_.states.size() - 1)];
    return st;
  }
  Status controlStop() override {
    s_.calls.push_back("stop");
    if (s_.stopError) return fail(*s_.stopError);
    return {};
  }

 private:
  // Create and change differ only in the word recorded here, which lets a test tell which one was
  // used.
  Status configure(const char* what, const WindowsServiceConfig& c) {
    s_.calls.push_back(what);
    if (s_.configureError) return fail(*s_.configureError);
    s_.applied = c;
    return {};
  }
  Script& s_;
};

// Ties one manager to a script, a temporary install directory and recorders for tool runs and
// probes. The callables point back at this object, so it must not be moved or destroyed while a
// manager made from it is in use.
struct Harness {
  test::TempDir dir;
  Script script;
  std::vector<std::string> tools;
  std::optional<Error> toolFailure;
  int probes = 0;
  std::optional<Error> probeError;

  // Builds a fresh manager each time, while the script, counters and recorded tools carry over
  // from one call to the next.
  WindowsServiceManager manager() {
    ServiceTiming timing{.startLimit = 300ms, .stopLimit = 300ms, .poll = 1ms, .probeLimit = 100ms};
    return WindowsServiceManager(
        dir.path(),
        [this]() -> Result<std::unique_ptr<ServiceControlManager>> {
          // Noted before the error check, so a refused connection still shows up in the record.
          script.calls.push_back("connect");
          if (script.connectError) return fail(*script.connectError);
          return std::unique_ptr<ServiceControlManager>(std::make_unique<FakeScm>(script));
        },
        [this](Clock::time_point) -> Status {
          ++probes;
          if (probeError) return fail(*probeError);
          return {};
        },
        [this](const std::string& program, const std::vector<std::string>& args, const std::string&) {
          // Joins the arguments with plain spaces, so an expected line shows their order but not
          // where one ends and the next begins.
          std::string line = program;
          for (auto& a : args) line += " " + a;
          tools.push_back(line);
          // Returns output and error together; the manager combines both, as in `sc.exe: exit
          // status 5: denied`.
          return ToolOutcome{toolFailure ? "denied\n" : "", toolFailure};
        },
        timing);
  }
  std::string log() const { return joinPath(dir.path(), kStartupErrorLog); }
};

TEST(WindowsServiceConfig, RegistrationQuotesPathsByTheWindowsConvention) {
  // The blank in the path forces quotes round both the program and the config path, each quoted
  // separately; without them Windows could split the command at the blank.
  auto c = windowsServiceConfig("C:\\Program Files\\Veldrift\\Private");
  EXPECT_EQ(c.name, "VeldriftPrivate");
  EXPECT_EQ(c.displayName, "Veldrift Private Networks");
  EXPECT_EQ(c.account, "LocalSystem");
  EXPECT_EQ(c.commandLine,
            "\"C:\\Program Files\\Veldrift\\Private\\vdft-private-service.exe\" --config "
            "\"C:\\Program Files\\Veldrift\\Private\\service.json\"");
  // A trailing backslash on the directory must not lead to a doubled separator, and with no blanks
  // in the path no quotes are added.
  EXPECT_EQ(windowsServiceConfig("C:\\ProgramData\\Veldrift\\Private\\").commandLine,
            "C:\\ProgramData\\Veldrift\\Private\\vdft-private-service.exe --config "
            "C:\\ProgramData\\Veldrift\\Private\\service.json");
}

TEST(WindowsServiceStart, RegistersOrRefreshesThenStartsAndWaitsForAnAnswer) {
  for (bool registered : {false, true}) {
    Harness h;
    h.script.registered = registered;
    // Two pending polls come before running. The probe is left alone until the state is reached,
    // so it is counted once, not three times.
    h.script.states = {{kStartPending, 0, 0}, {kStartPending, 0, 0}, {kRunning, 0, 0}};
    auto s = h.manager().start();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(h.script.calls,
              (std::vector<std::string>{"connect", "open", registered ? "change" : "create", "start"}));
    ASSERT_TRUE(h.script.applied);
    EXPECT_EQ(h.script.applied->commandLine, windowsServiceConfig(h.dir.path()).commandLine);
    // The recovery actions are set on both paths, new and existing, so a registration that is
    // already there is brought up to date as well.
    EXPECT_EQ(h.tools, (std::vector<std::string>{
                           "sc.exe failure VeldriftPrivate reset= 86400 actions= restart/3000/restart/10000/restart/30000",
                           "sc.exe failureflag VeldriftPrivate 1"}));
    EXPECT_EQ(h.probes, 1);
  }
}

TEST(WindowsServiceStart, AlreadyRunningCountsAsStarted) {
  Harness h;
  h.script.registered = true;
  // This failure does not end the start: the manager goes on to the usual wait. The default script
  // reports running, so one probe is enough.
  h.script.startError = Error("start private service: An instance of the service is already running", "1056");
  EXPECT_TRUE(h.manager().start());
  EXPECT_EQ(h.probes, 1);
}

TEST(WindowsServiceStart, FailuresAndTheirMessages) {
  const std::string details = "; startup details: ";
  {
    Harness h;
    // Connection errors come back without a prefix, unlike the registration errors in the next
    // case.
    h.script.connectError = Error("connect to the service control manager: Access is denied", "5");
    auto s = h.manager().start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "connect to the service control manager: Access is denied");
  }
  {
    Harness h;
    h.script.configureError = Error("create service: Access is denied", "5");
    auto s = h.manager().start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "configure private service: create service: Access is denied");
    EXPECT_TRUE(h.tools.empty()) << "nothing further once the registration failed";
  }
  {
    Harness h;
    // The first sc.exe call fails, so the second is not made and no start is requested; the
    // service stays registered but not started.
    h.toolFailure = Error("exit status 5");
    auto s = h.manager().start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "sc.exe: exit status 5: denied");
    EXPECT_EQ(h.tools.size(), 1u);
    EXPECT_EQ(h.script.calls.back(), "create") << "not started without its recovery actions";
  }
  {
    Harness h;
    // A refused start is reported straight away. The probe count of 0 shows that the wait was not
    // entered.
    h.script.startError = Error("start private service: The service did not respond", "1053");
    auto s = h.manager().start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "private service could not start: start private service: The service did not respond" + details + h.log());
    EXPECT_EQ(h.probes, 0);
  }
  {
    // Exits while starting and leaves its reason behind; an older log is not quoted.
    Harness h;
    h.script.states = {{kStartPending, 0, 0}, {kStopped, 1066, 3}};
    ASSERT_TRUE(writeFile(h.log(), "from an earlier start", 0600));
    // Moves the file's time back by an hour, before the start request, so the message gives the
    // log's path and not its old text.
    std::filesystem::last_write_time(h.log(), std::filesystem::file_time_type::clock::now() - 1h);
    auto stale = h.manager().start();
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(),
              "private service could not start: private service exited during startup (Windows exit 1066, service "
              "exit 3)" + details + h.log());
    // Rewinds the script so the second start sees pending and then stopped again; otherwise the
    // first query would already repeat the stopped state.
    h.script.queries = 0;
    // Writes the log only after the start request, as the service would. It now counts as fresh,
    // and its text replaces the path in the message.
    h.script.onStart = [&] {
      ASSERT_TRUE(writeFile(h.log(), "tun device\n  busy\n", 0600));
      // File times come from a coarse clock; state plainly that this one is newer.
      std::filesystem::last_write_time(h.log(), std::filesystem::file_time_type::clock::now() + 1s);
    };
    auto s = h.manager().start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "private service could not start: private service exited during startup (Windows exit 1066, service "
              "exit 3); tun device busy");
  }
  {
    Harness h;
    // The service is running but does not answer, so the 300ms start limit runs out. The message
    // keeps both facts: the state reached and, on its own line, the last probe error.
    h.probeError = Error("open \\\\.\\pipe\\VeldriftPrivateV1: i/o timeout", "deadline_exceeded");
    auto s = h.manager().start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "private service could not start: private service did not reach state 4 (last state 4): context deadline "
              "exceeded\nopen \\\\.\\pipe\\VeldriftPrivateV1: i/o timeout" +
                  details + h.log());
  }
}

TEST(WindowsServiceStop, UnregisteredIsStoppedAndRunningIsToldToStop) {
  {
    // Nothing is registered, so stopping succeeds right after the open, without a single status
    // query.
    Harness h;
    EXPECT_TRUE(h.manager().stop());
    EXPECT_EQ(h.script.calls, (std::vector<std::string>{"connect", "open"}));
    EXPECT_EQ(h.script.queries, 0u);
  }
  {
    Harness h;
    h.script.registered = true;
    // One stop request is sent for the running state; the pending state is only polled until
    // stopped appears.
    h.script.states = {{kRunning, 0, 0}, {kStopPending, 0, 0}, {kStopped, 0, 0}};
    EXPECT_TRUE(h.manager().stop());
    EXPECT_EQ(h.script.calls, (std::vector<std::string>{"connect", "open", "stop"}));
  }
  {
    Harness h;
    // A service that cannot be opened is not taken for one that is missing: the error is returned
    // instead of success.
    h.script.openError = Error("open private service: Access is denied", "5");
    auto s = h.manager().stop();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "open private service: Access is denied");
  }
}

TEST(WindowsServiceTools, RemovalRecoveryAndDirectoryAccessCommands) {
  Harness h;
  // Removal goes through the command runner, so it appears among the recorded tools as one sc.exe
  // call.
  EXPECT_TRUE(h.manager().remove());
  std::vector<std::string> seen;
  auto recorder = [&](const std::string& program, const std::vector<std::string>& args, const std::string&) {
    std::string line = program;
    for (auto& a : args) line += " " + a;
    seen.push_back(line);
    return ToolOutcome{};
  };
  // Inherited rights are dropped and replaced by two full-control grants that also apply to files
  // and folders inside. The accounts are given as SIDs, marked by the star, because their names
  // differ between Windows languages.
  EXPECT_TRUE(restrictWindowsDir("C:\\ProgramData\\Veldrift\\Private", recorder));
  EXPECT_EQ(h.tools, (std::vector<std::string>{"sc.exe delete VeldriftPrivate"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"icacls C:\\ProgramData\\Veldrift\\Private /inheritance:r /grant:r "
                                            "*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F"}));
}

}  // namespace
}  // namespace vdft::privnet
