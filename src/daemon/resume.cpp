// The resume file a predecessor leaves for its successor, and the boot auto-connect.
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "daemon/lifecycle.hpp"

#include <nlohmann/json.hpp>

namespace vdft::daemon {

std::string resumePath(const std::string& dir) { return joinPath(dir, "resume.json"); }

Status writeResume(const std::string& dir, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    clearResume(dir);
    return {};
  }
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  Json arr = Json::array();
  for (const auto& id : ids) arr.push_back(id);
  return writeFileAtomic(resumePath(dir), jsonIndent(arr) + "\n", 0600);
}

std::vector<std::string> readResume(const std::string& dir) {
  auto text = readFile(resumePath(dir));
  if (!text) return {};
  Json j;
  try {
    j = Json::parse(*text);
  } catch (const std::exception&) {
    return {};
  }
  if (!j.is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& v : j) {
    if (!v.is_string()) return {};  // not the list we write: treat the whole file as unreadable
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

void clearResume(const std::string& dir) { (void)removeFile(resumePath(dir)); }

void resumeConnect(Manager& m, const std::string& dir) {
  auto ids = readResume(dir);
  clearResume(dir);
  if (ids.empty()) return;
  auto r = m.start(ids, false, "");
  if (!r) {
    logf("resume: {}", r.error().message());
    return;
  }
  logf("resume: reconnected {} session(s) after update", r->started.size());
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
