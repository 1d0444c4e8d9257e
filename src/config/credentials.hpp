// The saved login ("credentials.json"). Several processes read and rewrite it; a rewrite
// on behalf of an earlier-loaded copy goes through UpdateIfSameLogin.
//
// Every write (Save, UpdateIfSameLogin, RemoveCredentials) happens under CredentialsLock, a
// lock on the sibling file "credentials.lock" shared by all processes, so that two
// read-modify-write cycles never interleave and lose one of the changes. Token refreshes hold
// it across the service call as well (api/authed_client): with rotating refresh tokens only
// one process at a time may spend the stored refresh token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vdft::config {

struct Credentials {
  std::string Token{};
  std::string RefreshToken{};
  std::string UserID{};
  std::string Username{};
  std::string Email{};
  std::string DeviceID{};
  std::string PlanName{};
  std::string WorkspaceID{};  // left out of the file when empty

  bool operator==(const Credentials&) const = default;
};

// The file's text: members in the order above, two-space indentation.
std::string EncodeCredentials(const Credentials& c);
// Decodes the file's text. Unknown members are ignored and null leaves a field empty;
// malformed JSON, a non-object or a member that is not a string is an error.
Result<Credentials> DecodeCredentials(std::string_view text);

// How long a lock waits for another holder, and the clock it waits by (unset: the steady
// clock and a real sleep), so that tests can stand a frozen holder without waiting for it.
struct CredentialsLockTiming {
  std::chrono::milliseconds wait{30'000};  // longer than a refresh's two attempts
  std::chrono::milliseconds poll{5};
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Process-wide; the default is the real timing above.
void SetCredentialsLockTiming(CredentialsLockTiming timing);

// Held for as long as the object lives; re-entrant on the thread that holds it (a nested
// lock is a no-op). Waits up to `wait` (the configured wait when unset) for another holder;
// when the lock cannot be had (a frozen holder, no directory, an unwritable one) it is
// simply not held and the caller goes on unguarded rather than hang. A lock nested inside
// one that was not had does not wait again: the outer wait counts for the whole cycle. Nor
// do later locks on the same thread for one wait's length after a wait ran out: they try
// once, so that the cycles of one operation behind a frozen holder wait once between them.
class CredentialsLock {
 public:
  explicit CredentialsLock(std::optional<std::chrono::milliseconds> wait = std::nullopt);
  ~CredentialsLock();
  CredentialsLock(const CredentialsLock&) = delete;
  CredentialsLock& operator=(const CredentialsLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;  // the lock file, open only while the outermost lock is held
  bool held_ = false;
  bool outermost_ = false;
  bool gaveUp_ = false;  // counted in the thread's given-up depth
};

// Same account and device: the pair that says two copies belong to one login.
bool SameLogin(const Credentials& a, const Credentials& b);

// Writes credentials.json (mode 0600), creating the directory (0700) first. For a new login
// only: every other rewrite goes through UpdateIfSameLogin.
Status Save(const Credentials& c);
// Reads credentials.json. Any error (missing file, bad JSON) means "not logged in" to
// callers, who word their own message.
Result<Credentials> Load();

// The reload-and-compare guard. Reloads credentials.json; when it still holds the login of
// `owner` (same UserID and DeviceID), `change` edits the reloaded copy and, when it returns
// true, the copy is saved. Returns the reloaded (possibly changed) copy, or std::nullopt
// when the file is gone, unreadable or belongs to another login: then nothing is written
// and no file is created. A save error is returned as the error.
Result<std::optional<Credentials>> UpdateIfSameLogin(const Credentials& owner,
                                                     const std::function<bool(Credentials&)>& change);

// Deletes credentials.json under the lock, so that a refresh finishing meanwhile cannot
// write the login back. True when a file was removed, false when there was none.
Result<bool> RemoveCredentials();

}  // namespace vdft::config
