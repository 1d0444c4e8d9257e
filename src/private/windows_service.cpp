#include "private/windows_service.hpp"

#include "platform/process.hpp"
#include "private/bundle.hpp"

namespace vdft::privnet {

namespace {

std::string windowsJoin(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

}  // namespace

WindowsServiceConfig windowsServiceConfig(const std::string& dir) {
  WindowsServiceConfig c;
  c.name = kWindowsServiceName;
  c.displayName = kWindowsServiceDisplayName;
  c.account = "LocalSystem";
  c.commandLine = platform::windowsCommandLine(
      {windowsJoin(dir, kServiceExe), "--config", windowsJoin(dir, kServiceConfigFile)});
  return c;
}

Status configureWindowsServiceRecovery(const ToolRunner& runner) {
  if (auto s = run("sc.exe",
                   {"failure", kWindowsServiceName, "reset=", "86400", "actions=", "restart/3000/restart/10000/restart/30000"},
                   runner);
      !s) {
    return s;
  }
  return run("sc.exe", {"failureflag", kWindowsServiceName, "1"}, runner);
}

Status restrictWindowsDir(const std::string& dir, const ToolRunner& runner) {
  return run("icacls", {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}, runner);
}

Status WindowsServiceManager::start() {
  auto scm = connect_();
  if (!scm) return fail(scm.error());
  auto& m = **scm;
  auto config = windowsServiceConfig(dir_);
  auto exists = m.openService();
  if (!exists) return fail(exists.error());
  auto configured = *exists ? m.changeService(config) : m.createService(config);
  if (!configured) return fail(Error::wrap("configure private service", configured.error()));
  if (auto s = configureWindowsServiceRecovery(runner_); !s) return s;
  auto started = std::chrono::system_clock::now();
  if (auto s = m.startService(); !s && s.error().code() != kErrServiceAlreadyRunning) {
    return fail(windowsStartupError(dir_, started, s.error()));
  }
  auto waited = waitWindowsService(Clock::now() + timing_.startLimit, kRunning, [&m] { return m.queryService(); },
                                   probe_, timing_.poll, timing_.probeLimit);
  if (!waited) return fail(windowsStartupError(dir_, started, waited.error()));
  return {};
}

Status WindowsServiceManager::stop() {
  auto scm = connect_();
  if (!scm) return fail(scm.error());
  auto& m = **scm;
  auto exists = m.openService();
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  return stopWindowsService(Clock::now() + timing_.stopLimit, [&m] { return m.queryService(); },
                            [&m] { return m.controlStop(); }, timing_.poll);
}

Status WindowsServiceManager::remove() { return run("sc.exe", {"delete", kWindowsServiceName}, runner_); }

}  // namespace vdft::privnet
