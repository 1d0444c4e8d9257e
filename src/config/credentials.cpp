#include "config/credentials.hpp"

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "config/paths.hpp"

namespace vdft::config {

namespace {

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

Status Save(const Credentials& c) {
  if (auto st = EnsureDir(); !st) return st;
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
  auto current = Load();
  if (!current || current->UserID != owner.UserID || current->DeviceID != owner.DeviceID) {
    return std::optional<Credentials>{};
  }
  if (change && change(*current)) {
    if (auto st = Save(*current); !st) return fail(st.error());
  }
  return std::optional<Credentials>{std::move(*current)};
}

}  // namespace vdft::config
