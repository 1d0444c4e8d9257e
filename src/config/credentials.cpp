#include "config/credentials.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "config/paths.hpp"

namespace vdft::config {

namespace {

// Locks this thread holds on the credentials file (nested ones are no-ops), and live locks
// of this thread that could not be had (nested ones give up at once).
thread_local int tLockDepth = 0;
thread_local int tGaveUpDepth = 0;

std::mutex timingMu;
CredentialsLockTiming lockTiming;
std::uint64_t timingGeneration = 0;  // a time measured by one timing means nothing to the next

struct CurrentTiming {
  CredentialsLockTiming timing;
  std::uint64_t generation;
};
CurrentTiming currentTiming() {
  std::lock_guard lock(timingMu);
  return {lockTiming, timingGeneration};
}

// Until when locks on this thread only try once: a wait of its ran out not long ago.
struct NoWait {
  bool active = false;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point until{};
};
thread_local NoWait tNoWait;

#ifdef _WIN32
bool tryLockFile(int fd) {
  OVERLAPPED ov{};
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE &&
         ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
}
void unlockFile(int fd) {
  OVERLAPPED ov{};
  ::UnlockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), 0, 1, 0, &ov);
}
void closeFd(int fd) { ::_close(fd); }
#else
bool tryLockFile(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
void unlockFile(int fd) { ::flock(fd, LOCK_UN); }
void closeFd(int fd) { ::close(fd); }
#endif

struct Field {
  const char* key;
  std::string Credentials::*member;
  bool omitEmpty;
};

// File order of the members.
constexpr Field kFields[] = {
    {"token", &Credentials::Token, false},
    {"refresh_token", &Credentials::RefreshToken, false},
    {"user_id", &Credentials::UserID, false},
    {"username", &Credentials::Username, false},
    {"email", &Credentials::Email, false},
    {"device_id", &Credentials::DeviceID, false},
    {"plan_name", &Credentials::PlanName, false},
    {"workspace_id", &Credentials::WorkspaceID, true},
};

}  // namespace

std::string EncodeCredentials(const Credentials& c) {
  OrderedJson j = OrderedJson::object();
  for (const Field& f : kFields) {
    const std::string& v = c.*(f.member);
    if (f.omitEmpty && v.empty()) continue;
    j[f.key] = v;
  }
  return jsonIndent(j);
}

Result<Credentials> DecodeCredentials(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  Credentials c;
  if (parsed->is_null()) return c;
  if (!parsed->is_object()) return fail(Error("decode credentials: not a JSON object"));
  for (const Field& f : kFields) {
    if (!readMember(*parsed, f.key, c.*(f.member))) {
      return fail(Error(std::string("decode credentials: member \"") + f.key + "\" is not a string"));
    }
  }
  return c;
}

void SetCredentialsLockTiming(CredentialsLockTiming timing) {
  std::lock_guard lock(timingMu);
  lockTiming = std::move(timing);
  ++timingGeneration;
}

CredentialsLock::CredentialsLock(std::optional<std::chrono::milliseconds> wait) {
  if (tLockDepth > 0) {
    ++tLockDepth;
    held_ = true;
    return;
  }
  // An enclosing lock on this thread already waited its time and went on without the lock:
  // waiting again here would only add another wait behind the same frozen holder.
  auto giveUp = [this] {
    ++tGaveUpDepth;
    gaveUp_ = true;
  };
  if (tGaveUpDepth > 0) {
    giveUp();
    return;
  }
  fd_ = os::openFile(PathIn("credentials.lock"), O_RDWR | O_CREAT, 0600);
  if (fd_ < 0) {
    giveUp();
    return;
  }
  const auto [t, generation] = currentTiming();
  auto now = [&t] { return t.now ? t.now() : std::chrono::steady_clock::now(); };
  const auto start = now();
  auto limit = wait.value_or(t.wait);
  // A wait of this thread ran out not long ago: the holder is most likely the same frozen
  // one, and the cycles that follow (one operation's several writes) each waiting their full
  // time again would add up to minutes. They try once; the first success ends this.
  const bool recentlyTimedOut = tNoWait.active && tNoWait.generation == generation && start < tNoWait.until;
  if (recentlyTimedOut) limit = std::chrono::milliseconds(0);
  // Polled rather than blocking, so a frozen holder costs at most `limit`.
  const auto deadline = start + limit;
  while (!tryLockFile(fd_)) {
    if (const auto at = now(); at >= deadline) {
      closeFd(fd_);
      fd_ = -1;
      giveUp();
      // Counted from when it ran out: by then the wait's own period is over, and measured
      // from its start the cycles right after it would wait in full once more.
      if (!recentlyTimedOut && limit.count() > 0) tNoWait = {true, generation, at + limit};
      return;
    }
    if (t.sleep) {
      t.sleep(t.poll);
    } else {
      std::this_thread::sleep_for(t.poll);
    }
  }
  tNoWait.active = false;  // the holder has let go
  ++tLockDepth;
  held_ = true;
  outermost_ = true;
}

CredentialsLock::~CredentialsLock() {
  if (gaveUp_) --tGaveUpDepth;
  if (!held_) return;
  --tLockDepth;
  if (!outermost_) return;
  unlockFile(fd_);
  closeFd(fd_);
}

bool SameLogin(const Credentials& a, const Credentials& b) {
  return a.UserID == b.UserID && a.DeviceID == b.DeviceID;
}

Status Save(const Credentials& c) {
  if (auto st = EnsureDir(); !st) return st;
  CredentialsLock lock;
  // Replaced through a ".tmp" sibling so that another process reading at the same moment
  // never sees a half-written file and mistakes it for a logout.
  return writeFileAtomic(CredentialsPath(), EncodeCredentials(c), 0600);
}

Result<Credentials> Load() {
  auto text = readFile(CredentialsPath());
  if (!text) return fail(text.error());
  return DecodeCredentials(*text);
}

Result<std::optional<Credentials>> UpdateIfSameLogin(const Credentials& owner,
                                                     const std::function<bool(Credentials&)>& change) {
  // A file that is gone stays gone: not even the lock file is created for it.
  if (!fileExists(CredentialsPath())) return std::optional<Credentials>{};
  CredentialsLock lock;
  auto current = Load();
  if (!current || !SameLogin(*current, owner)) return std::optional<Credentials>{};
  if (change && change(*current)) {
    if (auto st = Save(*current); !st) return fail(st.error());
  }
  return std::optional<Credentials>{std::move(*current)};
}

Result<bool> RemoveCredentials() {
  std::string path = CredentialsPath();
  if (!fileExists(path)) return false;
  CredentialsLock lock;
  if (!os::unlinkFile(path)) {
    int err = os::lastError();
    if (err == ENOENT) return false;
    return fail(systemError("remove " + path, err));
  }
  return true;
}

}  // namespace vdft::config
