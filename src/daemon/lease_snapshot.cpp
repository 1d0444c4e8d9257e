// The lease identities a remote command was issued for, decoded from its payload the way
// the service's own decoder reads them (wrong types are errors, unknown keys are ignored).
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/remote_command.hpp"
#include "daemon/lease.hpp"

namespace vdft::daemon {

namespace {

// A JSON integer (as Go decodes into int64): floats, strings and booleans are refused.
Result<std::int64_t> intMember(const Json& v, std::string_view key) {
  if (v.is_null()) return std::int64_t{0};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(std::string(key) + ": number out of range");
    }
    return v.get<std::int64_t>();
  }
  return fail(fmt::format("cannot decode {} into {}: not an integer", v.type_name(), key));
}

Result<std::string> stringMember(const Json& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return fail(fmt::format("cannot decode {} into {}: not a string", v.type_name(), key));
}

}  // namespace

ExpectedLeases expectedLeases(const api::RemoteCommand* command) {
  ExpectedLeases out;
  if (command == nullptr || command->Payload.is_null()) return out;
  const Json& p = command->Payload;
  if (!p.is_object()) {
    out.check = true;
    out.err = Error(fmt::format("cannot decode {} into the lease snapshot", p.type_name()));
    return out;
  }
  bool hasID = p.contains("expected_lease_id");
  bool hasGen = p.contains("expected_lease_generation");
  bool hasList = p.contains("expected_leases");

  // Decode all three first: a malformed member is an error even where another key is absent.
  std::string id;
  std::int64_t generation = 0;
  std::vector<std::pair<std::string, std::int64_t>> list;
  auto decodeErr = [&](const Error& e) {
    out.check = true;
    out.err = e;
    out.leases.clear();
    return out;
  };
  if (hasID) {
    auto v = stringMember(p["expected_lease_id"], "expected_lease_id");
    if (!v) return decodeErr(v.error());
    id = *v;
  }
  if (hasGen) {
    auto v = intMember(p["expected_lease_generation"], "expected_lease_generation");
    if (!v) return decodeErr(v.error());
    generation = *v;
  }
  if (hasList) {
    const Json& arr = p["expected_leases"];
    if (!arr.is_null() && !arr.is_array()) {
      return decodeErr(Error(fmt::format("cannot decode {} into expected_leases: not a list", arr.type_name())));
    }
    if (arr.is_array()) {
      for (const auto& e : arr) {
        if (e.is_null()) {
          list.emplace_back("", 0);
          continue;
        }
        if (!e.is_object()) {
          return decodeErr(Error(fmt::format("cannot decode {} into an expected lease", e.type_name())));
        }
        std::string eid;
        std::int64_t egen = 0;
        if (auto it = e.find("id"); it != e.end()) {
          auto v = stringMember(*it, "expected_leases.id");
          if (!v) return decodeErr(v.error());
          eid = *v;
        }
        if (auto it = e.find("generation"); it != e.end()) {
          auto v = intMember(*it, "expected_leases.generation");
          if (!v) return decodeErr(v.error());
          egen = *v;
        }
        list.emplace_back(std::move(eid), egen);
      }
    }
  }

  if (!hasID && !hasGen && !hasList) return out;
  out.check = true;
  if (hasID || hasGen) {
    if (id.empty() || generation < 1) {
      return decodeErr(Error("expected lease id and generation are required"));
    }
    out.leases[id] = generation;
  }
  for (const auto& [eid, egen] : list) {
    if (eid.empty() || egen < 1) return decodeErr(Error("expected lease list contains an invalid entry"));
    out.leases[eid] = egen;
  }
  return out;
}

}  // namespace vdft::daemon
