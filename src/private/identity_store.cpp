/*
 * Decodes, checks, saves and recovers the device identity kept in one directory. Bytes pass
 * through encoding repair, JSON decoding and a structural check before they count as an identity.
 * Saving runs the same decoder over its own output, then replaces the backup and after it the
 * primary file. Loading prefers the primary, falls back to the newest copy that decodes, and sets
 * undecodable data aside before overwriting it. The files are the only shared state and no lock is
 * taken here, so callers must keep loads and saves from overlapping.
 */
#include "private/identity_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "private/fsutil.hpp"

namespace vdft::privnet {
namespace fs = std::filesystem;

namespace {

// NUL counts as trimmable next to the usual white space, so zero padding around the JSON does not
// make it unreadable.
bool isTrimByte(char c) { return c == '\0' || c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// Drops a leading byte-order mark, joins byte pairs into units and turns those into UTF-8. An odd
// length or an unpaired surrogate is an error, so damaged text is not silently altered.
Result<std::string> utf16ToUtf8(std::string_view b, bool bigEndian) {
  if (b.size() >= 2) {
    auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) b.remove_prefix(2);
  }
  if (b.size() % 2 != 0) return fail("incomplete UTF-16 identity");
  std::vector<char16_t> units;
  units.reserve(b.size() / 2);
  for (std::size_t i = 0; i < b.size(); i += 2) {
    // lo is the first byte of the pair and hi the second, whatever the byte order. The bytes 7B 00
    // in little-endian and 00 7B in big-endian both give 0x007B.
    auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    units.push_back(bigEndian ? static_cast<char16_t>((lo << 8) | hi) : static_cast<char16_t>((hi << 8) | lo));
  }
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return fail("invalid UTF-16 identity");
      }
      // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra increment below skips the second unit.
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      appendUtf8(out, cp);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return fail("invalid UTF-16 identity");
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

// decodeUtf8 moves i forward itself, which is why the loop has no step of its own.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool ok = true;
    decodeUtf8(s, i, &ok);
    if (!ok) return false;
  }
  return true;
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), field, want);
}

// Field decoders in the manner of the service's decoder: null leaves the zero value, a value
// of the wrong type is an error.
Status takeString(const Json& obj, const char* key, std::string_view path, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(typeError(*it, fmt::format("{}.{}", path, key), "string"));
  out = it->get<std::string>();
  return {};
}

// The caller handles a null enrollment, so anything but an object is a type error here. Missing
// fields keep the defaults of Enrollment.
Status decodeEnrollment(const Json& v, Enrollment& e) {
  if (!v.is_object()) return fail(typeError(v, "networks", "enrollment"));
  const char* p = "enrollment";
  if (auto s = takeString(v, "private_key", p, e.privateKey); !s) return s;
  if (auto s = takeString(v, "public_key", p, e.publicKey); !s) return s;
  if (auto s = takeString(v, "authorization", p, e.authorization); !s) return s;
  if (auto s = takeString(v, "transport_authorization", p, e.transportAuthorization); !s) return s;
  if (auto it = v.find("desired"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(typeError(*it, "enrollment.desired", "bool"));
    e.desired = it->get<bool>();
  }
  if (auto it = v.find("revision"); it != v.end() && !it->is_null()) {
    // The JSON parser stores non-negative integers as unsigned, so this refuses negative numbers
    // as well as fractions.
    if (!it->is_number_unsigned()) return fail(typeError(*it, "enrollment.revision", "uint64"));
    e.revision = it->get<std::uint64_t>();
  }
  if (auto it = v.find("observed_at"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(typeError(*it, "enrollment.observed_at", "int64"));
    // is_number_integer also accepts unsigned values. Without this check 9223372036854775808 would
    // wrap to a negative time.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(typeError(*it, "enrollment.observed_at", "int64"));
    }
    e.observedAt = it->get<std::int64_t>();
  }
  return {};
}

// Decodes the structure; `incomplete` reports the first null device or network so that the
// structural check can name it after all type errors have had their say.
struct RawDevices {
  Devices devices;
  bool nullDevice = false;
  bool nullNetwork = false;
  // An empty network id is only flagged here; decodeIdentity rejects it after the device checks.
  bool emptyNetworkKey = false;
};

// An empty optional means that the root or its devices member is null or absent. That is kept
// apart from a type error so that decodeIdentity can give it its own message.
Result<std::optional<RawDevices>> decodeStore(const Json& root) {
  if (root.is_null()) return std::optional<RawDevices>{};
  if (!root.is_object()) return fail(errorf("json: cannot unmarshal {} into identity", jsonKind(root)));
  auto it = root.find("devices");
  if (it == root.end() || it->is_null()) return std::optional<RawDevices>{};
  if (!it->is_object()) return fail(typeError(*it, "devices", "map"));
  RawDevices raw;
  for (auto& [key, dv] : it->items()) {
    if (dv.is_null()) {
      // Decoding goes on after a null device, so a type error in a later one is reported in
      // preference to it.
      raw.nullDevice = true;
      raw.devices[key];  // placeholder, rejected below
      continue;
    }
    if (!dv.is_object()) return fail(typeError(dv, "devices", "device"));
    DeviceIdentity d;
    const char* p = "device";
    if (auto s = takeString(dv, "id", p, d.id); !s) return fail(s.error());
    if (auto s = takeString(dv, "machine", p, d.machine); !s) return fail(s.error());
    if (auto s = takeString(dv, "credential", p, d.credential); !s) return fail(s.error());
    if (auto s = takeString(dv, "workspace", p, d.workspace); !s) return fail(s.error());
    if (auto nt = dv.find("networks"); nt != dv.end() && !nt->is_null()) {
      if (!nt->is_object()) return fail(typeError(*nt, "device.networks", "map"));
      for (auto& [nid, ev] : nt->items()) {
        if (nid.empty()) raw.emptyNetworkKey = true;
        if (ev.is_null()) {
          raw.nullNetwork = true;
          continue;
        }
        Enrollment e;
        if (auto s = decodeEnrollment(ev, e); !s) return fail(s.error());
        d.networks[nid] = std::move(e);
      }
    }
    raw.devices[key] = std::move(d);
  }
  return std::optional<RawDevices>{std::move(raw)};
}

// The two authorization strings are left out when empty. Decoding reads a missing string as empty,
// so nothing is lost on the way back.
OrderedJson enrollmentJson(const Enrollment& e) {
  OrderedJson j = OrderedJson::object();
  j["private_key"] = e.privateKey;
  j["public_key"] = e.publicKey;
  if (!e.authorization.empty()) j["authorization"] = e.authorization;
  if (!e.transportAuthorization.empty()) j["transport_authorization"] = e.transportAuthorization;
  j["desired"] = e.desired;
  j["revision"] = e.revision;
  j["observed_at"] = e.observedAt;
  return j;
}

// Separates a file that does not exist, which is a normal case, from one that exists but cannot be
// read.
bool isMissing(const Error& e) { return e.is("not_found"); }

}  // namespace

// Order matters: UTF-16 is converted first, then a UTF-8 mark and surrounding padding are dropped,
// and only then is the text validated and parsed. The normalized text lets the caller see whether
// any repair was needed.
Result<DecodedIdentity> decodeIdentity(std::string_view bytes) {
  std::string text(bytes);
  if (text.size() >= 2) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Without a mark, UTF-16 is recognized by an opening brace and zero high bytes. The bytes 7B
    // 00 22 00 are little-endian, 00 7B 00 22 big-endian.
    bool le = (at(0) == 0xFF && at(1) == 0xFE) ||
              (text.size() >= 4 && at(0) == '{' && at(1) == 0 && at(3) == 0);
    bool be = (at(0) == 0xFE && at(1) == 0xFF) ||
              (text.size() >= 4 && at(1) == '{' && at(0) == 0 && at(2) == 0);
    if (le || be) {
      auto converted = utf16ToUtf8(text, !le);
      if (!converted) return fail(converted.error());
      text = std::move(*converted);
    }
  }
  if (text.size() > 2 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::size_t b = 0, e = text.size();
  while (b < e && isTrimByte(text[b])) ++b;
  while (e > b && isTrimByte(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (!validUtf8(text)) return fail("invalid UTF-8 identity");
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  auto raw = decodeStore(*parsed);
  if (!raw) return fail(raw.error());
  if (!raw->has_value()) return fail("identity must contain a devices object");
  RawDevices& r = **raw;
  if (r.nullDevice) return fail("identity contains an incomplete device");
  for (auto& [key, d] : r.devices) {
    // The map key must repeat the workspace of the device, and machine and credential must be
    // filled in. The id may be empty.
    if (key.empty() || key != d.workspace || d.machine.empty() || d.credential.empty()) {
      return fail("identity contains an incomplete device");
    }
  }
  if (r.nullNetwork || r.emptyNetworkKey) return fail("identity contains an incomplete network");
  return DecodedIdentity{std::move(r.devices), std::move(text)};
}

// Both maps iterate in key order and the fields are added in a fixed order, so equal devices give
// identical bytes. loadIdentity relies on this when it compares the backup with the primary.
std::string canonicalIdentity(const Devices& devices) {
  OrderedJson devs = OrderedJson::object();
  for (auto& [key, d] : devices) {
    OrderedJson j = OrderedJson::object();
    j["id"] = d.id;
    j["machine"] = d.machine;
    j["credential"] = d.credential;
    j["workspace"] = d.workspace;
    OrderedJson nets = OrderedJson::object();
    for (auto& [nid, en] : d.networks) nets[nid] = enrollmentJson(en);
    j["networks"] = std::move(nets);
    devs[key] = std::move(j);
  }
  OrderedJson root = OrderedJson::object();
  root["devices"] = std::move(devs);
  return jsonIndent(root);
}

// The temporary file lies in the target's directory so that the move stays within one file system.
Status writeIdentityFile(const std::string& path, std::string_view bytes) {
  auto tmp = createSyncedFile(dirName(path), ".identity-", ".tmp", bytes);
  if (!tmp) return fail(tmp.error());
  auto moved = replaceDurably(*tmp, path);
  std::error_code ec;
  // After a successful move the temporary name is already gone. After a failed one this clears the
  // leftover, and its own error is ignored so that the result of the move is returned.
  fs::remove(*tmp, ec);
  return moved;
}

Status saveIdentity(const std::string& dir, const Devices& devices) {
  std::string text = canonicalIdentity(devices);
  // Refuses devices that loading would reject, such as one with an empty machine, before either
  // file is touched.
  if (auto d = decodeIdentity(text); !d) return fail(d.error());
  // The backup goes first. If this write fails, the primary is untouched; if the process stops
  // between the two, both files still hold a complete identity.
  if (auto s = writeIdentityFile(joinPath(dir, "identity.json.bak"), text); !s) {
    return fail(Error::wrap("save private identity backup", s.error()));
  }
  if (auto s = writeIdentityFile(joinPath(dir, kIdentityFile), text); !s) {
    return fail(Error::wrap("save private identity", s.error()));
  }
  return {};
}

// The random name means that a second damaged copy does not replace one preserved earlier.
Result<std::string> preserveIdentity(const std::string& dir, std::string_view bytes) {
  return createSyncedFile(dir, "identity.corrupt-", ".json", bytes);
}

// The two fixed names are listed even if they do not exist, so the caller must expect missing
// files. Paths are returned, not bare names.
Result<std::vector<std::string>> identityRecoveryFiles(const std::string& dir) {
  std::vector<std::string> names = {"identity.json.bak", "identity.json.tmp"};
  auto tmps = listMatching(dir, ".identity-", ".tmp");
  if (!tmps) return fail(tmps.error());
  for (auto& n : *tmps) names.push_back(n);
  struct Candidate {
    std::string path;
    bool examined;
    fs::file_time_type mtime;
  };
  std::vector<Candidate> cands;
  for (auto& n : names) {
    std::error_code ec;
    std::string p = joinPath(dir, n);
    auto t = fs::last_write_time(p, ec);
    cands.push_back({p, !ec, ec ? fs::file_time_type{} : t});
  }
  // Paths with a readable time come first, newest to oldest. Two without one compare as equal,
  // which keeps the ordering valid and leaves them in listing order.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.examined != b.examined) return a.examined;
    if (!a.examined) return false;
    return a.mtime > b.mtime;
  });
  std::vector<std::string> out;
  for (auto& c : cands) out.push_back(c.path);
  return out;
}

// Returns the devices and how they were obtained. With no files, or only a primary that decodes as
// it stands, both flags stay false. A repaired primary or a used copy sets recovered, and damaged
// data without any usable copy sets lost.
std::expected<LoadedIdentity, LoadIdentityError> loadIdentity(const std::string& dir) {
  LoadedIdentity res;
  // Copies res at the moment of the failure, so the error carries a preserved path that was
  // already known.
  auto failWith = [&](Error e) { return std::unexpected(LoadIdentityError{std::move(e), res}); };
  const std::string primary = joinPath(dir, kIdentityFile);
  const std::string backup = joinPath(dir, "identity.json.bak");
  auto data = readFile(primary);
  // An existing file that cannot be read stops the load. Treating it as missing would let an older
  // copy replace it.
  if (!data && !isMissing(data.error())) return failWith(Error::wrap("read saved private identity", data.error()));

  if (data) {
    if (auto dec = decodeIdentity(*data)) {
      res.devices = dec->devices;
      // Equality means that no encoding repair or trimming was needed. A trailing newline alone
      // makes the texts differ and leads to the rewrite below. Different indentation does not, and
      // then only the backup is brought to canonical form.
      if (*data == dec->normalized) {
        std::string canonical = canonicalIdentity(dec->devices);
        auto bak = readFile(backup);
        if (!bak && !isMissing(bak.error())) return failWith(bak.error());
        std::string bakBytes = bak ? *bak : std::string();
        if (!bak || bakBytes != canonical) {
          // A stale backup that decodes is simply replaced; one that does not is set aside first.
          if (!bakBytes.empty() && !decodeIdentity(bakBytes)) {
            auto p = preserveIdentity(dir, bakBytes);
            if (!p) return failWith(p.error());
            res.preservedPath = *p;
          }
          if (auto s = writeIdentityFile(backup, canonical); !s) return failWith(s.error());
        }
        return res;
      }
      // The original bytes are kept before both files are rewritten, in case the repair lost
      // something.
      auto p = preserveIdentity(dir, *data);
      if (!p) return failWith(p.error());
      res.preservedPath = *p;
      if (auto s = saveIdentity(dir, dec->devices); !s) return failWith(s.error());
      res.recovered = true;
      return res;
    }
  }

  // Reached when the primary is missing or does not decode.
  auto cands = identityRecoveryFiles(dir);
  if (!cands) return failWith(cands.error());
  std::vector<std::string> corrupt;
  if (data) corrupt.push_back(*data);
  std::optional<Devices> source;
  for (auto& c : *cands) {
    auto bytes = readFile(c);
    if (!bytes) {
      if (isMissing(bytes.error())) continue;
      return failWith(bytes.error());
    }
    if (source) {
      // Later candidates are still examined: whatever does not decode is preserved.
      if (!decodeIdentity(*bytes)) corrupt.push_back(*bytes);
      continue;
    }
    // The candidates come newest first, so the first one that decodes is the most recent usable
    // copy.
    if (auto dec = decodeIdentity(*bytes)) {
      source = dec->devices;
    } else {
      corrupt.push_back(*bytes);
    }
  }
  // Nothing usable and nothing damaged means no identity was ever saved here, so nothing is
  // written and no loss is reported.
  if (!source && corrupt.empty()) return res;
  // All damaged data is preserved before the save and the removals below can destroy it. A damaged
  // primary was queued first, so its path is the one reported.
  for (auto& bytes : corrupt) {
    auto p = preserveIdentity(dir, bytes);
    if (!p) return failWith(p.error());
    if (res.preservedPath.empty()) res.preservedPath = *p;
  }
  res.devices = source ? *source : Devices{};
  // If everything was damaged this saves an empty device map. The next load then finds a valid
  // primary and does not report the loss again.
  if (auto s = saveIdentity(dir, res.devices); !s) return failWith(s.error());
  for (auto& c : *cands) {
    // saveIdentity has just rewritten the backup. The other candidates were used, preserved or
    // superseded, so they can go.
    if (baseName(c) == "identity.json.bak") continue;
    if (auto s = removeFile(c); !s) return failWith(s.error());
  }
  res.recovered = source.has_value();
  res.lost = !source.has_value();
  return res;
}

// A loss takes precedence over a recovery; with neither flag set the text is empty and nothing
// gets printed.
std::string identityRecoveryMessage(bool recovered, bool lost, const std::string& preservedPath) {
  if (lost) {
    return fmt::format(
        "Saved Private Networks identity was unreadable. Original data preserved at {}. Run 'vdft private "
        "connect NETWORK_ID --workspace WORKSPACE' again to authorize this device.",
        preservedPath);
  }
  if (recovered) return "Recovered saved Private Networks identity from a complete local copy.";
  return "";
}

void announceIdentityRecovery(bool recovered, bool lost, const std::string& preservedPath) {
  std::string msg = identityRecoveryMessage(recovered, lost, preservedPath);
  if (!msg.empty()) std::printf("%s\n", msg.c_str());
}

// Also removes set-aside and interrupted copies, since they can hold the same private keys. Both
// listings finish before the first removal, so a failed listing leaves everything in place.
Status purgeIdentityFiles(const std::string& dir) {
  std::vector<std::string> names = {"identity.json", "identity.json.tmp", "identity.json.bak", "verification.pem"};
  for (auto& pat : {std::pair{"identity.corrupt-", ".json"}, std::pair{".identity-", ".tmp"}}) {
    auto m = listMatching(dir, pat.first, pat.second);
    if (!m) return fail(m.error());
    names.insert(names.end(), m->begin(), m->end());
  }
  std::optional<Error> first;
  for (auto& n : names) {
    // A failed removal does not stop the others; the first error is returned at the end.
    if (auto s = removeFile(joinPath(dir, n)); !s && !first) first = s.error();
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace vdft::privnet
