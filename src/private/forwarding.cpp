// IPv4 forwarding on the TUN and LAN interfaces, shared by several owners: an interface goes
// back to the setting it had before any owner needed it only once nobody needs it.
#include <cerrno>
#include <filesystem>
#include <unistd.h>
#include <mutex>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "private/journal.hpp"

namespace vdft::privnet {
namespace fs = std::filesystem;

namespace {

// One owner's claim on forwarding. The interface and the names in lan decide what stays enabled;
// prefixes and localIps are only carried through the state file here.
struct ForwardOwner {
  std::string interface;
  std::vector<std::string> lan;
  std::vector<std::string> prefixes;
  std::vector<std::string> localIps;
};

struct ForwardingState {
  // Interface name to the setting it had before the first claim. An entry outlives the owner that
  // caused it and disappears only with the whole state file.
  std::map<std::string, std::string> original;
  // Owner id to its current claim. Once this map is empty, every recorded interface goes back to
  // its original setting.
  std::map<std::string, ForwardOwner> owners;
};

// The static inside the function is built on first use, which the language makes thread-safe. It
// serializes threads of this process only.
std::mutex& forwardingMutex() {
  static std::mutex mu;
  return mu;
}

// Reads an optional list. A missing key or a null gives an empty list, and a null element becomes
// an empty string, so ["a", null] yields two entries. Other types are errors.
Result<std::vector<std::string>> strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(errorf("json: cannot unmarshal {} into field {}", it->type_name(), key));
  for (auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return fail(errorf("json: cannot unmarshal {} into field {}", v.type_name(), key));
    }
  }
  return out;
}

// Decodes both the owners in the state file and the JSON argument of an acquire. Null gives an
// owner with empty fields.
Result<ForwardOwner> decodeOwner(const Json& v) {
  ForwardOwner o;
  if (v.is_null()) return o;
  if (!v.is_object()) return fail(errorf("json: cannot unmarshal {} into forwarding owner", v.type_name()));
  if (auto it = v.find("interface"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return fail(errorf("json: cannot unmarshal {} into field interface", it->type_name()));
    o.interface = it->get<std::string>();
  }
  auto lan = strings(v, "lan");
  if (!lan) return fail(lan.error());
  auto prefixes = strings(v, "prefixes");
  if (!prefixes) return fail(prefixes.error());
  auto ips = strings(v, "local_ips");
  if (!ips) return fail(ips.error());
  o.lan = *lan;
  o.prefixes = *prefixes;
  o.localIps = *ips;
  return o;
}

// A wrong type anywhere fails the whole decode. The caller then stops before writing, so a state
// file that could not be understood is not replaced by a partial one.
Result<ForwardingState> decodeState(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  ForwardingState st;
  if (parsed->is_null()) return st;
  if (!parsed->is_object()) return fail(errorf("json: cannot unmarshal {} into forwarding state", parsed->type_name()));
  if (auto it = parsed->find("original"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return fail(errorf("json: cannot unmarshal {} into field original", it->type_name()));
    for (auto& [k, v] : it->items()) {
      if (!v.is_string() && !v.is_null()) return fail(errorf("json: cannot unmarshal {} into field original", v.type_name()));
      st.original[k] = v.is_null() ? "" : v.get<std::string>();
    }
  }
  if (auto it = parsed->find("owners"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return fail(errorf("json: cannot unmarshal {} into field owners", it->type_name()));
    for (auto& [k, v] : it->items()) {
      auto o = decodeOwner(v);
      if (!o) return fail(o.error());
      st.owners[k] = *o;
    }
  }
  return st;
}

// Inverse of decodeState, with the same key names. The maps iterate in key order, so equal states
// give equal text.
std::string stateText(const ForwardingState& st) {
  OrderedJson original = OrderedJson::object();
  for (auto& [k, v] : st.original) original[k] = v;
  OrderedJson owners = OrderedJson::object();
  for (auto& [id, o] : st.owners) {
    OrderedJson j = OrderedJson::object();
    j["interface"] = o.interface;
    j["lan"] = o.lan;
    j["prefixes"] = o.prefixes;
    j["local_ips"] = o.localIps;
    owners[id] = std::move(j);
  }
  OrderedJson root = OrderedJson::object();
  root["original"] = std::move(original);
  root["owners"] = std::move(owners);
  return jsonIndent(root);
}

// Accepts exactly 36 characters, each a dash or a lowercase hexadecimal digit; uppercase letters
// are refused.
bool validOwnerId(const std::string& id) {
  static const std::regex pattern("^[a-f0-9-]{36}$");
  return std::regex_match(id, pattern);
}

}  // namespace

// Expects the operation, the directory and the owner id, and for an acquire also the TUN name and
// a JSON owner. It updates the claims, saves them, then applies the resulting setting to each
// recorded interface.
Status forwarding(const std::vector<std::string>& args, const ToolRunner& runner) {
  std::lock_guard lock(forwardingMutex());
  if (args.size() < 3 || !validOwnerId(args[2])) return fail("invalid forwarding identity");
  std::error_code ec;
  fs::path dir = fs::absolute(args[1], ec);
  if (ec || !fs::is_directory(dir, ec)) return fail("protected forwarding directory missing");
  const std::string statePath = (dir / "forwarding.json").string();
  const std::string& op = args[0];

  ForwardingState st;
  auto data = readFile(statePath);
  if (!data) {
    if (!data.error().is("not_found")) return fail(data.error());
    // Without a state file there are no claims and no settings to restore, so a release succeeds
    // at once.
    if (op == "release") return {};
  } else {
    auto decoded = decodeState(*data);
    if (!decoded) return fail(decoded.error());
    st = std::move(*decoded);
  }
  if (op != "acquire" && op != "release") return fail("unknown forwarding operation");

  if (op == "acquire") {
    if (args.size() < 5) return fail("forwarding requires TUN and LAN interfaces");
    auto parsed = parseJson(args[4]);
    if (!parsed) return fail(parsed.error());
    auto owner = decodeOwner(*parsed);
    if (!owner) return fail(owner.error());
    // The separate argument wins over any interface name inside the JSON.
    owner->interface = args[3];
    std::vector<std::string> aliases = owner->lan;
    aliases.push_back(owner->interface);
    for (auto& alias : aliases) {
      // The first reading must be kept. If A finds a LAN "Disabled" and enables it, a reading for
      // B would give "Enabled", and the last release would then leave forwarding on.
      if (st.original.contains(alias)) continue;
      std::string script = "(Get-NetIPInterface -InterfaceAlias " + psLiteral(alias) +
                           " -AddressFamily IPv4 -ErrorAction Stop | Select-Object -First 1).Forwarding.ToString()";
      ToolOutcome o = runner("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script}, "");
      if (o.failure) {
        return fail(Error::withCause(fmt::format("read forwarding state: {}: {}", o.failure->message(), o.output),
                                     *o.failure));
      }
      std::string value = trim(o.output);
      // This value is later appended unquoted to a PowerShell command, so only the two expected
      // words are taken from the tool's output.
      if (value != "Enabled" && value != "Disabled") return fail("invalid interface forwarding state");
      st.original[alias] = value;
    }
    // An acquire under an id that already has a claim replaces that claim.
    st.owners[args[2]] = *owner;
  } else {
    st.owners.erase(args[2]);
  }
  // Saved before any interface changes. If the process dies or a command fails below, the original
  // settings are already on disk and a later call can still restore them.
  if (auto s = writeFileAtomic(statePath, stateText(st), 0600); !s) return s;

  // Union over the remaining owners, so an interface shared by two of them stays enabled when one
  // leaves.
  std::set<std::string> wanted;
  for (auto& [id, o] : st.owners) {
    wanted.insert(o.interface);
    wanted.insert(o.lan.begin(), o.lan.end());
  }
  for (auto& [alias, orig] : st.original) {
    // This walks the recorded interfaces, not just those of the current owner. One that nobody
    // wants any longer is set back even while other owners remain.
    std::string target = wanted.contains(alias) ? "Enabled" : orig;
    // An interface that no longer exists yields nothing to the pipe, so it does not block the
    // others. A failing change still stops the script with an error.
    std::string script = "$ErrorActionPreference='Stop'; Get-NetIPInterface -InterfaceAlias " + psLiteral(alias) +
                         " -AddressFamily IPv4 -ErrorAction SilentlyContinue | Set-NetIPInterface -Forwarding " +
                         target;
    if (auto s = Execute("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script}, "", runner); !s) {
      return s;
    }
  }
  // Deleted only after every restore has succeeded. After a failure the file remains, and
  // repeating the release tries the restores again. The next acquire after deletion takes fresh
  // readings.
  if (st.owners.empty()) {
    if (::unlink(statePath.c_str()) != 0) return fail(systemError("remove " + statePath, errno));
  }
  return {};
}

}  // namespace vdft::privnet
