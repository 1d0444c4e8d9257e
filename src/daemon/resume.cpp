// The resume file a predecessor leaves for its successor, and the boot auto-connect.
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "daemon/lifecycle.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vdft::daemon {

std::string resumePath(const std::string& dir) { return joinPath(dir, "resume.json"); }

Status writeResume(const std::string& dir, const std::vector<ResumeEntry>& entries) {
  if (entries.empty()) {
    clearResume(dir);
    return {};
  }
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  Json arr = Json::array();
  for (const auto& e : entries) {
    Json item = {{"tunnel_id", e.tunnelID}};
    if (!e.localHost.empty()) item["local_host"] = e.localHost;
    arr.push_back(std::move(item));
  }
  return writeFileAtomic(resumePath(dir), jsonIndent(arr) + "\n", 0600);
}

std::vector<ResumeEntry> readResume(const std::string& dir) {
  auto text = readFile(resumePath(dir));
  if (!text) return {};
  auto parsed = parseJson(*text);
  if (!parsed) return {};
  Json j = std::move(*parsed);
  if (!j.is_array()) return {};
  std::vector<ResumeEntry> out;
  for (const auto& v : j) {
    // Earlier daemons wrote bare tunnel ids.
    if (v.is_string()) {
      out.push_back({v.get<std::string>(), ""});
      continue;
    }
    ResumeEntry e;
    if (!v.is_object() || !readMember(v, "tunnel_id", e.tunnelID) || e.tunnelID.empty() ||
        !readMember(v, "local_host", e.localHost)) {
      return {};  // not the list we write: treat the whole file as unreadable
    }
    out.push_back(std::move(e));
  }
  return out;
}

void clearResume(const std::string& dir) { (void)removeFile(resumePath(dir)); }

std::vector<ResumeEntry> Manager::resumePending() {
  std::lock_guard lock(resumeMu_);
  return resumePending_;
}

void Manager::setResumePending(std::vector<ResumeEntry> entries, const std::string& dir) {
  std::lock_guard lock(resumeMu_);
  resumePending_ = std::move(entries);
  resumeDir_ = dir;
  // A hand-over has written the successor's file, which lists these too.
  if (handingOver_) return;
  if (auto st = writeResume(dir, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
}

std::vector<ResumeEntry> Manager::resumeSet() {
  std::vector<ResumeEntry> out;
  std::set<std::string> seen;
  for (const auto& s : sessions()) {
    if (!s->active() || !seen.insert(s->tunnelID).second) continue;
    out.push_back({s->tunnelID, s->localHostOverride});
  }
  for (auto& e : resumePending()) {
    if (seen.insert(e.tunnelID).second) out.push_back(std::move(e));
  }
  return out;
}

Status Manager::saveHandoverResume(const std::string& dir, const std::vector<ResumeEntry>& entries) {
  std::lock_guard lock(resumeMu_);
  if (auto st = writeResume(dir, entries); !st) return st;
  handingOver_ = true;
  return {};
}

void Manager::abandonHandoverResume(const std::string& dir) {
  std::lock_guard lock(resumeMu_);
  handingOver_ = false;
  if (auto st = writeResume(dir, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
}

void Manager::forgetResumePending(const std::vector<std::string>& ids, bool all) {
  std::lock_guard lock(resumeMu_);
  if (resumePending_.empty()) return;
  std::erase_if(resumePending_, [&](const ResumeEntry& e) { return startingIDMatches(e.tunnelID, ids, all); });
  if (handingOver_) return;
  if (auto st = writeResume(resumeDir_, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
}

bool resumeOnce(Manager& m, const std::string& dir, std::vector<std::string>* lastLines) {
  auto pending = m.resumePending();
  if (pending.empty()) return true;
  // One start per local host, in the order the file lists them.
  std::vector<std::string> hosts;
  for (const auto& e : pending) {
    if (std::find(hosts.begin(), hosts.end(), e.localHost) == hosts.end()) hosts.push_back(e.localHost);
  }
  std::set<std::string> retry;
  std::vector<std::string> lines;
  std::size_t started = 0;
  bool anyStarted = false;
  for (const auto& host : hosts) {
    std::vector<std::string> ids;
    for (const auto& e : pending) {
      if (e.localHost == host) ids.push_back(e.tunnelID);
    }
    StartOutcome out = m.startTunnels(ids, false, host);
    if (out.error && !out.listed) {
      // The service could not be asked (or we are not signed in): everything stays to do.
      lines.push_back("resume: " + out.error->message());
      retry.insert(ids.begin(), ids.end());
      continue;
    }
    // Tunnels the list no longer offers are not coming back; failed starts are retried.
    retry.insert(out.failedTunnels.begin(), out.failedTunnels.end());
    if (out.error) {
      lines.push_back("resume: " + out.error->message());
    } else {
      for (const auto& e : out.errors) lines.push_back("resume: " + e);
      started += out.started.size();
      anyStarted = true;
    }
  }
  if (anyStarted) lines.push_back(fmt::format("resume: reconnected {} session(s) after update", started));
  std::vector<ResumeEntry> left;
  for (const auto& e : pending) {
    if (retry.contains(e.tunnelID)) left.push_back(e);
  }
  const bool settled = left.empty();
  // The file first: what the log reports is already on disk.
  m.setResumePending(std::move(left), dir);
  // A retry that meets the same failures again says nothing new.
  if (!lastLines || *lastLines != lines) {
    for (const auto& l : lines) logLine(l);
  }
  if (lastLines) *lastLines = std::move(lines);
  return settled;
}

bool resumeConnect(Manager& m, const std::string& dir) {
  auto entries = readResume(dir);
  if (entries.empty()) {
    clearResume(dir);  // nothing to do, or not a file we can use
    return true;
  }
  // The file stays until its tunnels have started, so a failure here (or a crash) loses none.
  m.setResumePending(std::move(entries), dir);
  return resumeOnce(m, dir);
}

void retryResume(Manager& m, const std::string& dir, const DaemonTiming& timing) {
  auto delay = timing.bootstrapFirst;
  std::vector<std::string> lastLines;
  while (!m.stopUpdate().waitFor(delay)) {
    if (resumeOnce(m, dir, &lastLines)) return;
    delay = std::min(delay * 2, timing.bootstrapMax);
  }
}

void autoConnectBoot(Manager& m) {
  config::Settings settings = config::LoadSettings();
  if (!settings.BootAll && settings.BootTunnels.empty()) return;
  auto creds = config::Load();
  if (!creds || creds->WorkspaceID.empty()) return;
  if (settings.BootWorkspaceID.empty()) {
    settings.BootWorkspaceID = creds->WorkspaceID;
    if (auto st = config::SaveSettings(settings); !st) {
      logf("boot autoconnect: could not pin workspace: {}", st.error().message());
      return;
    }
  }
  if (settings.BootWorkspaceID != creds->WorkspaceID) return;
  auto r = m.start(settings.BootTunnels, settings.BootAll, "");
  if (!r) {
    logf("boot autoconnect: {}", r.error().message());
    return;
  }
  logf("boot autoconnect: started {} session(s)", r->started.size());
}

}  // namespace vdft::daemon
