/*
 * Translates requests and responses to and from JSON and carries out one exchange with the
 * service. The encoders leave out many empty or zero members, and the decoders leave a field at
 * its default when its member is absent, so the two sides match. Decoding goes through Reader,
 * which notes the first mistyped member and reads on; each decoder must therefore check it before
 * using the record. Call ties these together: encode, exchange, decode, then check the schema and
 * the outcome.
 */
#include "private/protocol.hpp"

#include <nlohmann/json.hpp>

#include "private/endpoint_client.hpp"

namespace vdft::privnet {

namespace {

void putStr(OrderedJson& j, const char* key, const std::string& v, bool omitEmpty = true) {
  if (!omitEmpty || !v.empty()) j[key] = v;
}
// Zero stands for "not set": it is left out, and the decoder's default of 0 restores it.
void putInt(OrderedJson& j, const char* key, std::int64_t v, bool omitEmpty = true) {
  if (!omitEmpty || v != 0) j[key] = v;
}

// Reads members, remembering the first one of the wrong type.
struct Reader {
  // A reference, so the parsed value must outlive the reader.
  const Json& obj;
  // Empty while everything read so far had the right type. Later mismatches do not replace the
  // first.
  std::string bad;
  template <class T>
  void get(const char* key, T& out) {
    // A mismatch does not stop the reading. If "ok" and "error" are both mistyped in a response,
    // "ok" is named because it is read first.
    if (!readMember(obj, key, out) && bad.empty()) bad = key;
  }
  // Chosen over the template for unsigned 64-bit fields. A negative or fractional number is
  // refused instead of converted: a revision of -1 would otherwise wrap to 18446744073709551615.
  // Absent and null leave the field as it was.
  void get(const char* key, std::uint64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_number_unsigned()) {
      out = it->get<std::uint64_t>();
    } else if (bad.empty()) {
      bad = key;
    }
  }
  // Returns null for an absent, null or mistyped member, and only the last of these sets bad. A
  // caller that skips the null pointer must still check bad afterwards. The pointer refers into
  // obj and is valid as long as obj is.
  const Json* array(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      if (bad.empty()) bad = key;
      return nullptr;
    }
    return &*it;
  }
};

Error badMember(const std::string& key) { return errorf("bad member {}", key); }

}  // namespace

// The schema and the operation are written even when empty, the other members only when set. The
// ordered object keeps members in the order they are added here.
std::string encodeRequest(const Request& r) {
  OrderedJson j = OrderedJson::object();
  j["schema"] = r.schema;
  j["operation"] = r.operation;
  putStr(j, "workspace", r.workspace);
  putStr(j, "network", r.network);
  putStr(j, "peer", r.peer);
  putStr(j, "user_token", r.userToken);
  putStr(j, "name", r.name);
  if (r.company) j["company"] = true;
  return jsonCompact(j);
}

// Checks form only: the text must be an object with members of the right types. Whether the schema
// and the operation are acceptable is left to the caller.
Result<Request> decodeRequest(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("request must be a JSON object");
  Request r;
  // A new Request carries the current schema, so without this reset a request that names no schema
  // would pass for a current one.
  r.schema = 0;
  Reader rd{*parsed, {}};
  rd.get("schema", r.schema);
  rd.get("operation", r.operation);
  rd.get("workspace", r.workspace);
  rd.get("network", r.network);
  rd.get("peer", r.peer);
  rd.get("user_token", r.userToken);
  rd.get("name", r.name);
  rd.get("company", r.company);
  if (!rd.bad.empty()) return fail(errorf("decode request: bad member {}", rd.bad));
  return r;
}

// Empty lists are left out and decode as empty lists again. "ok" is written even when false, so a
// refusal is explicit.
std::string encodeResponse(const Response& r) {
  OrderedJson j = OrderedJson::object();
  j["schema"] = r.schema;
  putStr(j, "service_version", r.serviceVersion);
  putStr(j, "service_build_id", r.serviceBuildId);
  j["ok"] = r.ok;
  putStr(j, "error", r.error);
  putStr(j, "error_code", r.errorCode);
  putStr(j, "node_id", r.nodeId);
  putStr(j, "development_notice", r.developmentNotice);
  if (!r.states.empty()) {
    OrderedJson states = OrderedJson::array();
    for (auto& s : r.states) {
      OrderedJson o = OrderedJson::object();
      o["network_id"] = s.networkId;
      o["state"] = s.state;
      putStr(o, "transport", s.transport);
      putStr(o, "relay_id", s.relayId);
      putStr(o, "peer_id", s.peerId);
      putInt(o, "handshake_at", s.handshakeAt);
      // Not passed to putInt, whose integer parameter would cut 12.7 to 12 and turn 0.4 into 0,
      // dropping it.
      if (s.latencyMs != 0) o["latency_ms"] = s.latencyMs;
      putStr(o, "fallback_reason", s.fallbackReason);
      o["revision"] = s.revision;
      o["expires_at"] = s.expiresAt;
      o["cached_authorization"] = s.cachedAuthorization;
      putStr(o, "error", s.error);
      if (!s.dnsConflicts.empty()) o["dns_conflicts"] = s.dnsConflicts;
      if (!s.peers.empty()) {
        OrderedJson peers = OrderedJson::array();
        for (auto& p : s.peers) {
          OrderedJson po = OrderedJson::object();
          po["node_id"] = p.nodeId;
          putStr(po, "transport", p.transport);
          putStr(po, "relay_id", p.relayId);
          putInt(po, "handshake_at", p.handshakeAt);
          po["state"] = p.state;
          putStr(po, "fallback_reason", p.fallbackReason);
          peers.push_back(std::move(po));
        }
        o["peers"] = std::move(peers);
      }
      // The member exists only when a test is recorded, which keeps "no test" apart from a test
      // whose fields are at their defaults.
      if (s.test) {
        OrderedJson t = OrderedJson::object();
        t["peer_id"] = s.test->peerId;
        t["started_at"] = s.test->startedAt;
        putInt(t, "completed_at", s.test->completedAt);
        t["success"] = s.test->success;
        o["test"] = std::move(t);
      }
      if (!s.services.empty()) {
        OrderedJson svcs = OrderedJson::array();
        // A list of pairs that each begin with a string makes the JSON library build an object,
        // here one with "id" and "state".
        for (auto& v : s.services) svcs.push_back(OrderedJson{{"id", v.id}, {"state", v.state}});
        o["services"] = std::move(svcs);
      }
      states.push_back(std::move(o));
    }
    j["states"] = std::move(states);
  }
  if (!r.interfaces.empty()) {
    OrderedJson ifs = OrderedJson::array();
    // Each entry is JSON text and is parsed so that it nests as a value instead of an escaped
    // string. The text must be valid, since this parse throws otherwise; entries produced by
    // decodeResponse are.
    for (auto& i : r.interfaces) ifs.push_back(OrderedJson::parse(i));
    j["interfaces"] = std::move(ifs);
  }
  if (!r.services.empty()) {
    OrderedJson svcs = OrderedJson::array();
    for (auto& s : r.services) {
      OrderedJson o = OrderedJson::object();
      o["id"] = s.id;
      o["name"] = s.name;
      o["network_id"] = s.networkId;
      o["network_name"] = s.networkName;
      o["node_id"] = s.nodeId;
      o["device_name"] = s.deviceName;
      o["address"] = s.address;
      o["dns_name"] = s.dnsName;
      putStr(o, "device_dns_name", s.deviceDnsName);
      o["protocol"] = s.protocol;
      o["port_start"] = s.portStart;
      o["port_end"] = s.portEnd;
      o["local"] = s.local;
      putStr(o, "forwarding", s.forwarding);
      svcs.push_back(std::move(o));
    }
    j["services"] = std::move(svcs);
  }
  return jsonCompact(j);
}

// Rejects the whole response on the first bad record, so a caller never gets a partly filled one.
// Members it does not know are ignored. Each nested object has its own reader, and the error names
// the innermost key without its path, such as "bad member node_id".
Result<Response> decodeResponse(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("not a JSON object");
  Response r;
  Reader rd{*parsed, {}};
  rd.get("schema", r.schema);
  rd.get("service_version", r.serviceVersion);
  rd.get("service_build_id", r.serviceBuildId);
  rd.get("ok", r.ok);
  rd.get("error", r.error);
  rd.get("error_code", r.errorCode);
  rd.get("node_id", r.nodeId);
  rd.get("development_notice", r.developmentNotice);
  if (const Json* states = rd.array("states")) {
    for (auto& sv : *states) {
      // Reader looks members up by name, so an element that is not an object has to be refused
      // before one is built on it.
      if (!sv.is_object()) return fail(badMember("states"));
      State s;
      Reader sr{sv, {}};
      sr.get("network_id", s.networkId);
      sr.get("state", s.state);
      sr.get("transport", s.transport);
      sr.get("relay_id", s.relayId);
      sr.get("peer_id", s.peerId);
      sr.get("handshake_at", s.handshakeAt);
      sr.get("latency_ms", s.latencyMs);
      sr.get("fallback_reason", s.fallbackReason);
      sr.get("revision", s.revision);
      sr.get("expires_at", s.expiresAt);
      sr.get("cached_authorization", s.cachedAuthorization);
      sr.get("error", s.error);
      sr.get("dns_conflicts", s.dnsConflicts);
      if (const Json* peers = sr.array("peers")) {
        for (auto& pv : *peers) {
          if (!pv.is_object()) return fail(badMember("peers"));
          PeerState p;
          Reader pr{pv, {}};
          pr.get("node_id", p.nodeId);
          pr.get("transport", p.transport);
          pr.get("relay_id", p.relayId);
          pr.get("handshake_at", p.handshakeAt);
          pr.get("state", p.state);
          pr.get("fallback_reason", p.fallbackReason);
          // Checked before the entry is stored, so that a half-read peer does not reach the list.
          if (!pr.bad.empty()) return fail(badMember(pr.bad));
          s.peers.push_back(std::move(p));
        }
      }
      // Absent and null both leave the optional empty. Any other value that is not an object is an
      // error.
      if (auto t = sv.find("test"); t != sv.end() && !t->is_null()) {
        if (!t->is_object()) return fail(badMember("test"));
        ConnectionTest ct;
        Reader tr{*t, {}};
        tr.get("peer_id", ct.peerId);
        tr.get("started_at", ct.startedAt);
        tr.get("completed_at", ct.completedAt);
        tr.get("success", ct.success);
        if (!tr.bad.empty()) return fail(badMember(tr.bad));
        s.test = ct;
      }
      if (const Json* svcs = sr.array("services")) {
        for (auto& v : *svcs) {
          if (!v.is_object()) return fail(badMember("services"));
          ServiceStatusEntry e;
          Reader er{v, {}};
          er.get("id", e.id);
          er.get("state", e.state);
          if (!er.bad.empty()) return fail(badMember(er.bad));
          s.services.push_back(std::move(e));
        }
      }
      // Comes after the nested lists because array() also records its mismatches in this reader:
      // "peers" given as a string is caught here.
      if (!sr.bad.empty()) return fail(badMember(sr.bad));
      r.states.push_back(std::move(s));
    }
  }
  if (const Json* ifs = rd.array("interfaces")) {
    // Elements may be any JSON value and are turned back into text without a look at their
    // members.
    for (auto& v : *ifs) r.interfaces.push_back(jsonCompact(v));
  }
  if (const Json* svcs = rd.array("services")) {
    for (auto& v : *svcs) {
      if (!v.is_object()) return fail(badMember("services"));
      SharedService s;
      Reader sr{v, {}};
      sr.get("id", s.id);
      sr.get("name", s.name);
      sr.get("network_id", s.networkId);
      sr.get("network_name", s.networkName);
      sr.get("node_id", s.nodeId);
      sr.get("device_name", s.deviceName);
      sr.get("address", s.address);
      sr.get("dns_name", s.dnsName);
      sr.get("device_dns_name", s.deviceDnsName);
      sr.get("protocol", s.protocol);
      sr.get("port_start", s.portStart);
      sr.get("port_end", s.portEnd);
      sr.get("local", s.local);
      sr.get("forwarding", s.forwarding);
      if (!sr.bad.empty()) return fail(badMember(sr.bad));
      r.services.push_back(std::move(s));
    }
  }
  // Top-level mismatches are reported last, so a bad member inside a state is named before a
  // mistyped "ok".
  if (!rd.bad.empty()) return fail(badMember(rd.bad));
  return r;
}

// Fails when the exchange, the decoding or the schema check fails, and also when the service
// refuses, so a returned response has ok set.
Result<Response> Call(std::optional<std::chrono::steady_clock::time_point> deadlineOpt, const std::string& endpoint, Request request) {
  // Overwrites whatever schema the caller set; the request is a copy, so the caller's own stays as
  // it was.
  request.schema = kProtocolSchema;
  auto deadline = deadlineOpt ? *deadlineOpt : std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto in = exchangeWithService(deadline, endpoint, encodeRequest(request) + "\n", kMaxResponseBytes);
  if (!in) return fail(in.error());
  auto resp = decodeResponse(*in);
  if (!resp) return fail(Error::wrap("decode private service response", resp.error()));
  // Tested before ok, because the error members of a reply with another schema cannot be relied on
  // to mean the same.
  if (resp->schema != kProtocolSchema) return fail("service version is incompatible");
  if (!resp->ok) {
    // Code "denied" with message "no access" reads "denied: no access". The code is also passed
    // separately, so callers need not parse the text.
    ResponseError re{resp->errorCode, resp->error};
    return fail(Error(re.text(), resp->errorCode, re));
  }
  return resp;
}

}  // namespace vdft::privnet
