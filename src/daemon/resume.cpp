// The resume file a predecessor leaves for its successor, and the boot auto-connect.
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "daemon/handover.hpp"
#include "daemon/lifecycle.hpp"

#include <algorithm>
#include <iomanip>
#include <map>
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
    if (!e.name.empty()) item["name"] = e.name;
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
        !readMember(v, "local_host", e.localHost) || !readMember(v, "name", e.name)) {
      return {};  // not the list we write: treat the whole file as unreadable
    }
    out.push_back(std::move(e));
  }
  return out;
}

void clearResume(const std::string& dir) { (void)removeFile(resumePath(dir)); }

void PrintTo(const ResumeEntry& e, std::ostream* os) {
  *os << '{' << std::quoted(e.tunnelID) << ", " << std::quoted(e.localHost) << ", " << std::quoted(e.name) << '}';
}

std::vector<ResumeEntry> Manager::resumePending() {
  std::lock_guard lock(resumeMu_);
  return resumePending_;
}

void Manager::setResumePending(std::vector<ResumeEntry> entries, const std::string& dir) {
  std::lock_guard lock(resumeMu_);
  resumePending_ = std::move(entries);
  resumeDir_ = dir;
  pendingStops_.clear();
  // A hand-over has written the successor's file, which lists these too.
  if (handingOver_) return;
  if (auto st = writeResume(dir, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
}

std::vector<ResumeEntry> Manager::resumeSet() {
  std::vector<ResumeEntry> out;
  std::set<std::string> seen;
  for (const auto& s : sessions()) {
    if (!s->active() || !seen.insert(s->tunnelID).second) continue;
    out.push_back({s->tunnelID, s->localHostOverride, s->name});
  }
  for (auto& e : resumePending()) {
    if (seen.insert(e.tunnelID).second) out.push_back(std::move(e));
  }
  return out;
}

Status Manager::saveHandoverResume(const std::string& dir, const std::vector<ResumeEntry>& entries) {
  std::lock_guard lock(resumeMu_);
  // The file is the hand-over's under way: a second one would replace what it promises.
  if (handingOver_) return fail(handoverBusy());
  if (auto st = writeResume(dir, entries); !st) return st;
  handingOver_ = true;
  return {};
}

void Manager::rewriteHandoverResume(const std::string& dir) {
  auto entries = resumeSet();
  std::lock_guard lock(resumeMu_);
  if (auto st = writeResume(dir, entries); !st) logf("hand-over: could not update the resume file: {}", st.error().message());
}

bool Manager::restarting() {
  std::lock_guard lock(resumeMu_);
  return handingOver_;
}

void Manager::abandonHandoverResume(const std::string& dir) {
  std::lock_guard lock(resumeMu_);
  handingOver_ = false;
  if (auto st = writeResume(dir, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
}

std::vector<std::string> Manager::forgetResumePending(const std::vector<std::string>& ids, bool all) {
  std::lock_guard lock(resumeMu_);
  std::vector<std::string> dropped;
  if (resumePending_.empty()) return dropped;
  const bool namesUnknown =
      std::any_of(resumePending_.begin(), resumePending_.end(), [](const ResumeEntry& e) { return e.name.empty(); });
  if (!all && namesUnknown) {
    // A name cannot be matched against an entry whose name is not known yet (a file from an
    // older release, or a service that could not be asked): kept for when it is.
    for (const auto& id : ids) {
      bool named = std::any_of(resumePending_.begin(), resumePending_.end(),
                               [&](const ResumeEntry& e) { return resumeEntryMatches(e, id); });
      if (!named && !trim(id).empty()) pendingStops_.push_back(id);
    }
  }
  if (all) pendingStops_.clear();
  std::erase_if(resumePending_, [&](const ResumeEntry& e) {
    bool match = all || std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return resumeEntryMatches(e, id); });
    if (match) dropped.push_back(sessionID(e.tunnelID));
    return match;
  });
  if (dropped.empty() || handingOver_) return dropped;
  if (auto st = writeResume(resumeDir_, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
  return dropped;
}

void Manager::learnResumeNames(const std::map<std::string, std::string>& names) {
  std::lock_guard lock(resumeMu_);
  bool changed = false;
  for (auto& e : resumePending_) {
    auto it = names.find(e.tunnelID);
    if (it == names.end() || it->second.empty() || e.name == it->second) continue;
    e.name = it->second;
    changed = true;
  }
  if (!pendingStops_.empty()) {
    std::erase_if(resumePending_, [&](const ResumeEntry& e) {
      if (e.name.empty()) return false;
      bool stopped = std::any_of(pendingStops_.begin(), pendingStops_.end(),
                                 [&](const std::string& sel) { return resumeEntryMatches(e, sel); });
      if (stopped) {
        logf("resume: {} was stopped while it waited to be resumed; not starting it", e.name);
        changed = true;
      }
      return stopped;
    });
    // Every name is known now: the kept selectors have done what they could.
    if (std::none_of(resumePending_.begin(), resumePending_.end(), [](const ResumeEntry& e) { return e.name.empty(); }))
      pendingStops_.clear();
  }
  if (!changed || handingOver_ || resumeDir_.empty()) return;
  if (auto st = writeResume(resumeDir_, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
}

bool Manager::retainResumePending(std::vector<ResumeEntry> left, const std::string& dir) {
  std::lock_guard lock(resumeMu_);
  // What a stop dropped during the attempt stays dropped.
  std::erase_if(left, [&](const ResumeEntry& e) {
    return std::none_of(resumePending_.begin(), resumePending_.end(),
                        [&](const ResumeEntry& p) { return p.tunnelID == e.tunnelID; });
  });
  resumePending_ = std::move(left);
  resumeDir_ = dir;
  if (resumePending_.empty()) pendingStops_.clear();
  if (!handingOver_) {
    if (auto st = writeResume(dir, resumePending_); !st) logf("resume: could not save the tunnels still to start: {}", st.error().message());
  }
  return resumePending_.empty();
}

bool Manager::resumePendingHas(const std::string& tunnelID) {
  std::lock_guard lock(resumeMu_);
  return std::any_of(resumePending_.begin(), resumePending_.end(),
                     [&](const ResumeEntry& e) { return e.tunnelID == tunnelID; });
}

bool resumeEntryMatches(const ResumeEntry& e, std::string_view selector) {
  std::string sel = toLower(trim(selector));
  if (sel.empty()) return false;
  if (sel == toLower(sessionID(e.tunnelID)) || startsWith(toLower(e.tunnelID), sel)) return true;
  const std::string label = e.name.empty() ? cutBytes(e.tunnelID, 12) : cutBytes(e.name, 24);
  return (!e.name.empty() && equalFold(e.name, selector)) || equalFold(label, selector);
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
  std::map<std::string, std::string> names;
  std::vector<std::string> lines;
  std::size_t started = 0;
  bool anyStarted = false;
  for (const auto& host : hosts) {
    std::vector<std::string> ids;
    for (const auto& e : pending) {
      if (e.localHost == host) ids.push_back(e.tunnelID);
    }
    // Only what is still owed: a stop may have dropped some since the list was taken.
    StartOutcome out = m.startTunnels(ids, false, host, /*onlyResumePending=*/true);
    for (const auto& [id, name] : out.names) names[id] = name;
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
    if (!retry.contains(e.tunnelID)) continue;
    left.push_back(e);
    if (auto it = names.find(e.tunnelID); it != names.end()) left.back().name = it->second;
  }
  // The file first: what the log reports is already on disk.
  const bool settled = m.retainResumePending(std::move(left), dir);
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
