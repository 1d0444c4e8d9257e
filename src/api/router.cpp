#include "api/router.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/host.hpp"

namespace vdft::api {

namespace {

std::string stripSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

int idx(Host h) { return static_cast<int>(h); }

}  // namespace

std::string_view hostText(Host h) { return h == Host::Primary ? "primary" : "secondary"; }
Host other(Host h) { return h == Host::Primary ? Host::Secondary : Host::Primary; }

std::string defaultEndpointStatePath() {
  std::string home = platform::homeDir();
  if (home.empty()) return {};
  return joinPath(joinPath(home, ".veldrift"), "api_endpoint.json");
}

std::string hostOf(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return std::string(base);
  std::string_view rest = base.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::string(base);
  return std::string(rest);
}

Router::Router(std::string primary, std::string secondary, std::string statePath, RouterTiming timing,
               Clock clock, LogFn logf)
    : bases_{stripSlash(primary), stripSlash(secondary)},
      hasSecondary_(!secondary.empty() && secondary != primary),
      statePath_(std::move(statePath)),
      timing_(timing),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      logf_(logf ? std::move(logf) : LogFn([](std::string_view l) { logLine(l); })) {
  restore();
}

void Router::log(std::string_view line) const { logf_(line); }

void Router::restore() {
  if (statePath_.empty() || !hasSecondary_) return;
  auto text = readFile(statePath_);
  if (!text) return;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return;
  std::string active, primary, until;
  if (!readMember(*j, "active", active) || !readMember(*j, "primary", primary) ||
      !readMember(*j, "until", until)) {
    return;
  }
  if (active != "secondary" || primary != bases_[0]) return;
  auto t = parseRFC3339(until);
  if (!t) return;
  auto left = diffClamped(*t, clock_());
  if (left <= SysTime::duration::zero() || left > timing_.maxRestoredOutage) return;
  std::lock_guard lock(mu_);
  downUntil_[0] = *t;
  cooldown_[0] = timing_.firstCooldown;
  active_ = Host::Secondary;
  persisted_ = true;
}

Host Router::Pick() {
  if (!hasSecondary_) return Host::Primary;
  std::lock_guard lock(mu_);
  SysTime now = clock_();
  bool primaryDown = now < downUntil_[0];
  bool secondaryDown = now < downUntil_[1];
  if (!primaryDown) return Host::Primary;
  if (!secondaryDown) return Host::Secondary;
  return downUntil_[0] < downUntil_[1] ? Host::Primary : Host::Secondary;
}

void Router::MarkFailure(Host h) {
  SysTime until;
  bool save = false;
  {
    std::lock_guard lock(mu_);
    auto& cd = cooldown_[idx(h)];
    cd = cd.count() == 0 ? timing_.firstCooldown : cd * 2;
    if (cd > timing_.maxCooldown) cd = timing_.maxCooldown;
    until = clock_() + cd;
    downUntil_[idx(h)] = until;
    if (h == Host::Primary && hasSecondary_ && !statePath_.empty()) {
      persisted_ = true;
      save = true;
    }
  }
  if (save) saveState(until);
}

void Router::MarkSuccess(Host h) {
  bool clearFile = false;
  Host old;
  {
    std::lock_guard lock(mu_);
    downUntil_[idx(h)] = SysTime{};
    cooldown_[idx(h)] = std::chrono::milliseconds{0};
    old = active_;
    active_ = h;
    if (h == Host::Primary && persisted_) {
      persisted_ = false;
      clearFile = true;
    }
  }
  if (clearFile) (void)removeFile(statePath_);
  if (old != h) {
    logf_(fmt::format("[api] endpoint switched {} → {} ({})", hostText(old), hostText(h), hostOf(Base(h))));
  }
}

SysTime Router::downUntil(Host h) {
  std::lock_guard lock(mu_);
  return downUntil_[idx(h)];
}

std::chrono::milliseconds Router::cooldown(Host h) {
  std::lock_guard lock(mu_);
  return cooldown_[idx(h)];
}

void Router::saveState(SysTime until) {
  OrderedJson rec;
  rec["primary"] = bases_[0];
  rec["active"] = "secondary";
  rec["until"] = formatRFC3339Nano(until);
  std::string data = jsonCompact(rec);
  std::string dir = dirName(statePath_);
  if (!mkdirAll(dir, 0700)) return;
  // A uniquely named temporary file, so two processes saving at once never write into
  // each other's half-written file.
  std::string tmpl = joinPath(dir, ".api_endpoint-XXXXXX.tmp");
  int fd = os::makeTempFile(tmpl, 4);
  if (fd < 0) return;
  bool ok = true;
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (ok) {
    (void)removeFile(statePath_);
    // Patient with a reader that still holds the old file (Windows).
    ok = renameFile(tmpl, statePath_).has_value();
  }
  if (!ok) ::unlink(tmpl.c_str());
}

}  // namespace vdft::api
