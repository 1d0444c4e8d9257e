// The `doctor` command.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "cli/account.hpp"
#include "cli/daemon_control.hpp"
#include "cli/doctor.hpp"
#include "cli/private_command.hpp"
#include "cli/handlers.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "config/paths.hpp"
#include "ipc/client.hpp"

namespace vdft::cli {

namespace {

const char* const kDash = "\xe2\x80\x94";
const char* const kDot = "\xc2\xb7";

checkResult okResult(std::string label, std::string detail) { return {true, false, std::move(label), std::move(detail)}; }
checkResult warnResult(std::string label, std::string detail) {
  return {false, true, std::move(label), std::move(detail)};
}
checkResult failResult(std::string label, std::string detail) {
  return {false, false, std::move(label), std::move(detail)};
}

checkResult checkConfigDir() {
  const std::string dir = config::Dir();
  if (auto s = mkdirAll(dir, 0700); !s) return failResult("Config dir", s.error().message());
  const std::string probe = dir + "/.doctor_write_test";
  if (auto s = writeFile(probe, "ok", 0600); !s) return failResult("Config dir", "not writable: " + s.error().message());
  (void)removeFile(probe);
  return okResult("Config dir", dir);
}

// Rounds to whole milliseconds, then the compact duration form (245ms, 1.2s).
std::string roundTrip(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return "round-trip " + goDuration(ms);
}

checkResult checkVersion(const DoctorDeps& deps, const std::string& version) {
  if (version == "dev") return okResult("Version", "dev build");
  auto latest = deps.latestVersion ? deps.latestVersion() : api::CheckVersion(config::APIBase(), config::APISecondary());
  if (!latest) {
    const std::string why = latest.error().message();
    return warnResult("Version", why.empty() ? "could not check for updates" : "could not check for updates: " + why);
  }
  if (latest->empty()) return warnResult("Version", "could not check for updates");
  if (api::IsNewerVersion(*latest, version))
    return warnResult("Version", fmt::format("v{} installed, v{} available {} run 'vdft update'", version, *latest, kDash));
  return okResult("Version", "v" + version + " (latest)");
}

// The daemon's line: running, and whether this CLI can work with it. A newer daemon refuses
// this CLI's commands; an older one is replaced by the next command that needs it.
checkResult daemonLine(const ipc::StatusInfo& st, const std::string& version) {
  std::string running =
      fmt::format("running {} pid {} {} v{} {} {} session(s)", kDot, st.pid, kDot, st.version, kDot, st.sessions);
  switch (compareDaemonVersion(version, st.version)) {
    case VersionRelation::daemonNewer:
      return failResult("Daemon", fmt::format("{} {} newer than this CLI (v{}): commands are refused {} close and "
                                              "reopen this window, or run 'vdft update'",
                                              running, kDash, version, kDash));
    case VersionRelation::cliNewer:
      return warnResult("Daemon", fmt::format("{} {} older than this CLI (v{}); the next 'vdft connect' refreshes it",
                                              running, kDash, version));
    case VersionRelation::unknown:
      if (st.version != version) {
        return warnResult("Daemon", fmt::format("{} {} this CLI is v{}; run 'vdft daemon restart' to match them",
                                                running, kDash, version));
      }
      [[fallthrough]];
    case VersionRelation::same:
      break;
  }
  return okResult("Daemon", running);
}

checkResult heartbeatLine(const ipc::StatusInfo& st) {
  if (!st.heartbeatError.empty()) {
    return failResult("Heartbeat", "unhealthy: " + st.heartbeatError + " " + kDash + " see daemon.log");
  }
  return okResult("Heartbeat", st.heartbeat ? "healthy" : "off");
}

void checkDaemon(std::vector<checkResult>& out, const std::string& version) {
  if (auto pinged = ipc::ping(); !pinged) {
    // One that holds its port without answering still owns its tunnels: not "not running".
    if (pinged.error().is("not_responding")) {
      out.push_back(failResult("Daemon", pinged.error().message() + " " + kDash + " see daemon.log"));
      out.push_back(warnResult("Sessions", "unknown"));
      return;
    }
    out.push_back(okResult("Daemon", "not running (starts automatically on connect)"));
    out.push_back(okResult("Sessions", "none running"));
    return;
  }
  auto client = ipc::Client::dial();
  if (!client) {
    out.push_back(warnResult("Daemon", "reachable but could not dial: " + client.error().message()));
    out.push_back(okResult("Sessions", "none running"));
    return;
  }
  if (auto st = readDaemonStatus(*client); !st) {
    out.push_back(warnResult("Daemon", st.error().message()));
  } else {
    out.push_back(daemonLine(*st, version));
    out.push_back(heartbeatLine(*st));
  }

  ipc::ListResult list;
  if (auto s = client->doData("list", list); !s) {
    out.push_back(warnResult("Sessions", s.error().message()));
    return;
  }
  if (list.sessions.empty()) {
    out.push_back(okResult("Sessions", "none running"));
    return;
  }
  int down = 0, checked = 0;
  for (const auto& s : list.sessions) {
    if (s.health == "down") ++down;
    if (s.health == "ok" || s.health == "down") ++checked;
  }
  const int n = static_cast<int>(list.sessions.size());
  if (down > 0) {
    out.push_back(warnResult("Sessions", fmt::format("{} running {} {} local service(s) unreachable", n, kDot, down)));
  } else if (checked > 0) {
    out.push_back(okResult("Sessions", fmt::format("{} running {} {} local service(s) reachable", n, kDot, checked)));
  } else {
    out.push_back(okResult("Sessions", fmt::format("{} running {} local reachability not checked", n, kDot)));
  }
}

}  // namespace

std::vector<checkResult> doctorChecks(const DoctorDeps& deps) {
  const std::string version = deps.version.empty() ? Version() : deps.version;
  auto now = deps.now ? deps.now : [] { return std::chrono::steady_clock::now(); };
  std::vector<checkResult> results;
  results.push_back(checkConfigDir());

  auto creds = config::Load();
  if (creds) {
    results.push_back(okResult("Authentication", fmt::format("{} ({})", creds->Username, creds->Email)));
    auto start = now();
    Status listed;
    if (deps.listTunnels) {
      listed = deps.listTunnels();
    } else if (auto client = getClient(); !client) {
      listed = fail(client.error());
    } else if (auto list = (*client)->ListTunnels(); !list) {
      listed = fail(list.error());
    }
    auto elapsed = now() - start;
    results.push_back(listed ? okResult("API reachable", roundTrip(elapsed))
                             : failResult("API reachable", listed.error().message()));
  } else {
    results.push_back(failResult("Authentication", std::string("not logged in ") + kDash + " run 'vdft login'"));
  }

  results.push_back(checkVersion(deps, version));
  if (auto why = privateUnavailable()) results.push_back(warnResult("Private network", *why));
  checkDaemon(results, version);
  return results;
}

int printDoctorReport(const std::vector<checkResult>& results) {
  std::ostream& o = out();
  const std::string margin = contentMargin();
  int issues = 0;
  for (const auto& r : results) {
    std::string mark;
    if (r.ok) {
      mark = okStyle.Render("\xe2\x9c\x93");
    } else if (r.warn) {
      mark = warnStyle.Render("!");
    } else {
      mark = errStyle.Render("\xe2\x9c\x97");
      ++issues;
    }
    o << margin << mark << "  " << styledPad(textStyle.Render(r.label), 16);
    // Details quote the service, the daemon and the file system: one safe line each.
    if (!r.detail.empty()) o << dimStyle.Render(terminalText(r.detail));
    o << "\n";
  }
  o << "\n";
  if (issues > 0) {
    printCentered(warnStyle.Render(fmt::format("{} issue(s) found {} see above.", issues, kDash)));
  } else {
    printCentered(okStyle.Render("All checks passed."));
  }
  o << "\n";
  return issues;
}

Status runDoctor(const Args&) {
  out() << "\n";
  printCentered(titleStyle.Render("vdft doctor"));
  out() << "\n";
  // Failures make the command fail, so that scripts and CI see what the report says.
  if (int issues = printDoctorReport(doctorChecks()); issues > 0) {
    return fail(fmt::format("doctor found {} issue(s)", issues));
  }
  return {};
}

}  // namespace vdft::cli
