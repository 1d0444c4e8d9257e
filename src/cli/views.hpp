// The live views' formatting helpers (ps, stats) and the watch loop they run in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "base/error.hpp"
#include "base/signal.hpp"
#include "cli/command.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

std::string humanBytes(std::int64_t n);
// Time since `startedAt` (Unix seconds) as 45s, 12m, 3h5m, 1d2h; "—" before 1.
std::string fmtUptime(std::int64_t startedAt, std::int64_t now);
std::string fmtUptime(std::int64_t startedAt);
std::string formatLocalPorts(std::string_view host, int localPort, int remotePort);
std::string healthLabel(std::string_view health);
std::string sessionStateLabel(std::string_view state);
std::string statusDot(std::string_view status);
std::string formatSessionRow(const ipc::SessionInfo& s);
std::vector<std::string> sessionsTableRows(const std::vector<ipc::SessionInfo>& sessions);
void renderSessions(const std::vector<ipc::SessionInfo>& sessions);
// The four centred lines of the usage view (node, plan, used, rate).
std::vector<std::string> statsLines(const api::Stats& s);

// Standard output is a console.
bool isStdoutTTY();
bool liveEnabled(const Args& args);
// The refresh interval the arguments ask for, else `def`; a number above a day is a usage
// error of `command`.
constexpr std::int64_t kMaxIntervalSeconds = 86'400;
Result<std::chrono::seconds> resolveInterval(const Args& args, std::chrono::seconds def, std::string_view command);

struct WatchHooks {
  // Fires when the loop should end; unset = interrupt and termination signals.
  Signal* stop = nullptr;
};
// Redraws `render` every `interval` in the alternate screen until Ctrl+C (or hooks.stop);
// the screen is restored on every way out.
Status watchLoop(std::chrono::milliseconds interval, const std::function<Status()>& render, WatchHooks hooks = {});

Status renderPSOnce();
Status renderStatsOnce();

}  // namespace vdft::cli
