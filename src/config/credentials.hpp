// The saved login ("credentials.json"). Several processes read and rewrite it; a rewrite
// on behalf of an earlier-loaded copy goes through UpdateIfSameLogin.
#pragma once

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

// Writes credentials.json (mode 0600), creating the directory (0700) first.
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

}  // namespace vdft::config
