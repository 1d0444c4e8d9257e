#include "ipc/records.hpp"

#include <optional>

#include <nlohmann/json.hpp>

namespace vdft::ipc {

std::string sessionID(std::string_view tunnelID) { return std::string(tunnelID.substr(0, 8)); }

namespace {

// Reads the members of one record and keeps the first type error.
class Fields {
 public:
  Fields(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}

  template <class T>
  void read(std::string_view key, T& out, std::string_view type) {
    if (err_ || readMember(obj_, key, out)) return;
    mismatch(key, type);
  }

  template <class T>
  void readList(std::string_view key, std::vector<T>& out, std::string_view type) {
    if (err_) return;
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    if (it->is_null()) {
      out.clear();
      return;
    }
    if (!it->is_array()) return mismatch(key, type);
    std::vector<T> items;
    for (const auto& item : *it) {
      T v{};
      if (auto st = fromJson(item, v); !st) {
        err_ = st.error();
        return;
      }
      items.push_back(std::move(v));
    }
    out = std::move(items);
  }

  Status result() const {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  void mismatch(std::string_view key, std::string_view type) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", jsonKind(obj_.at(std::string(key))),
                             record_, key, type));
  }

  const Json& obj_;
  std::string_view record_;
  std::optional<Error> err_;
};

// A record must be an object; null leaves it as it is.
std::optional<Status> checkObject(const Json& j, std::string_view record) {
  if (j.is_null()) return Status{};
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into {}", jsonKind(j), record));
  return std::nullopt;
}

OrderedJson rawMember(const std::string& raw) {
  auto parsed = parseOrderedJson(raw);
  return parsed ? std::move(*parsed) : OrderedJson(nullptr);
}

OrderedJson stringList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;  // an empty list travels as null
  return OrderedJson(v);
}

}  // namespace

OrderedJson toJson(const DaemonInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["transport"] = v.transport;
  j["addr"] = v.addr;
  j["token"] = v.token;
  j["pid"] = v.pid;
  j["version"] = v.version;
  return j;
}

OrderedJson toJson(const Request& v) {
  OrderedJson j = OrderedJson::object();
  j["cmd"] = v.cmd;
  j["token"] = v.token;
  if (!v.args.empty()) j["args"] = rawMember(v.args);
  return j;
}

OrderedJson toJson(const Response& v) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = v.ok;
  if (!v.error.empty()) j["error"] = v.error;
  if (!v.data.empty()) j["data"] = rawMember(v.data);
  if (v.stream) j["stream"] = true;
  if (!v.line.empty()) j["line"] = v.line;
  return j;
}

OrderedJson toJson(const SessionInfo& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.mode.empty()) j["mode"] = v.mode;
  if (v.experimental) j["experimental"] = true;
  j["id"] = v.id;
  j["label"] = v.label;
  j["protocol"] = v.protocol;
  j["local_port"] = v.localPort;
  if (!v.localHost.empty()) j["local_host"] = v.localHost;
  if (!v.preferredLocalHost.empty()) j["preferred_local_host"] = v.preferredLocalHost;
  j["remote_port"] = v.remotePort;
  j["address"] = v.address;
  j["state"] = v.state;
  j["started_at"] = v.startedAt;
  j["reconnects"] = v.reconnects;
  j["bytes_in"] = v.bytesIn;
  j["bytes_out"] = v.bytesOut;
  if (!v.health.empty()) j["health"] = v.health;
  if (v.udpDropped != 0) j["udp_dropped"] = v.udpDropped;
  return j;
}

OrderedJson toJson(const StartArgs& v) {
  OrderedJson j = OrderedJson::object();
  j["selectors"] = stringList(v.selectors);
  j["all"] = v.all;
  if (!v.localHost.empty()) j["local_host"] = v.localHost;
  return j;
}

OrderedJson toJson(const StartResult& v) {
  OrderedJson j = OrderedJson::object();
  if (v.started.empty()) {
    j["started"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : v.started) list.push_back(toJson(s));
    j["started"] = std::move(list);
  }
  if (!v.errors.empty()) j["errors"] = v.errors;
  return j;
}

OrderedJson toJson(const StopArgs& v) {
  OrderedJson j = OrderedJson::object();
  j["ids"] = stringList(v.ids);
  j["all"] = v.all;
  return j;
}

OrderedJson toJson(const StopResult& v) {
  OrderedJson j = OrderedJson::object();
  j["stopped"] = stringList(v.stopped);
  return j;
}

OrderedJson toJson(const ShutdownArgs& v) {
  OrderedJson j = OrderedJson::object();
  j["keep_pending"] = v.keepPending;
  return j;
}

OrderedJson toJson(const LogsArgs& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.id;
  j["follow"] = v.follow;
  j["tail"] = v.tail;
  return j;
}

OrderedJson toJson(const ListResult& v) {
  OrderedJson j = OrderedJson::object();
  if (v.sessions.empty()) {
    j["sessions"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : v.sessions) list.push_back(toJson(s));
    j["sessions"] = std::move(list);
  }
  return j;
}

OrderedJson toJson(const StatusInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = v.pid;
  j["version"] = v.version;
  j["started_at"] = v.startedAt;
  j["sessions"] = v.sessions;
  j["heartbeat"] = v.heartbeat;
  if (!v.stoppedReason.empty()) j["stopped_reason"] = v.stoppedReason;
  if (!v.heartbeatError.empty()) j["heartbeat_error"] = v.heartbeatError;
  if (v.metricsReported || !v.metricsAddress.empty()) j["metrics_address"] = v.metricsAddress;
  if (!v.metricsError.empty()) j["metrics_error"] = v.metricsError;
  return j;
}

Status fromJson(const Json& j, DaemonInfo& out) {
  if (auto st = checkObject(j, "DaemonInfo")) return *st;
  Fields f(j, "DaemonInfo");
  f.read("transport", out.transport, "string");
  f.read("addr", out.addr, "string");
  f.read("token", out.token, "string");
  f.read("pid", out.pid, "int");
  f.read("version", out.version, "string");
  return f.result();
}

Status fromJson(const Json& j, Request& out) {
  if (auto st = checkObject(j, "Request")) return *st;
  Fields f(j, "Request");
  f.read("cmd", out.cmd, "string");
  f.read("token", out.token, "string");
  if (auto it = j.find("args"); it != j.end()) out.args = jsonCompact(*it);
  return f.result();
}

Status fromJson(const Json& j, Response& out) {
  if (auto st = checkObject(j, "Response")) return *st;
  Fields f(j, "Response");
  f.read("ok", out.ok, "bool");
  f.read("error", out.error, "string");
  if (auto it = j.find("data"); it != j.end()) out.data = jsonCompact(*it);
  f.read("stream", out.stream, "bool");
  f.read("line", out.line, "string");
  return f.result();
}

Status fromJson(const Json& j, SessionInfo& out) {
  if (auto st = checkObject(j, "SessionInfo")) return *st;
  Fields f(j, "SessionInfo");
  f.read("mode", out.mode, "string");
  f.read("experimental", out.experimental, "bool");
  f.read("id", out.id, "string");
  f.read("label", out.label, "string");
  f.read("protocol", out.protocol, "string");
  f.read("local_port", out.localPort, "int");
  f.read("local_host", out.localHost, "string");
  f.read("preferred_local_host", out.preferredLocalHost, "string");
  f.read("remote_port", out.remotePort, "int");
  f.read("address", out.address, "string");
  f.read("state", out.state, "string");
  f.read("started_at", out.startedAt, "int64");
  f.read("reconnects", out.reconnects, "int64");
  f.read("bytes_in", out.bytesIn, "int64");
  f.read("bytes_out", out.bytesOut, "int64");
  f.read("health", out.health, "string");
  f.read("udp_dropped", out.udpDropped, "int64");
  return f.result();
}

Status fromJson(const Json& j, StartArgs& out) {
  if (auto st = checkObject(j, "StartArgs")) return *st;
  Fields f(j, "StartArgs");
  f.read("selectors", out.selectors, "[]string");
  f.read("all", out.all, "bool");
  f.read("local_host", out.localHost, "string");
  return f.result();
}

Status fromJson(const Json& j, StartResult& out) {
  if (auto st = checkObject(j, "StartResult")) return *st;
  Fields f(j, "StartResult");
  f.readList("started", out.started, "[]SessionInfo");
  f.read("errors", out.errors, "[]string");
  return f.result();
}

Status fromJson(const Json& j, StopArgs& out) {
  if (auto st = checkObject(j, "StopArgs")) return *st;
  Fields f(j, "StopArgs");
  f.read("ids", out.ids, "[]string");
  f.read("all", out.all, "bool");
  return f.result();
}

Status fromJson(const Json& j, StopResult& out) {
  if (auto st = checkObject(j, "StopResult")) return *st;
  Fields f(j, "StopResult");
  f.read("stopped", out.stopped, "[]string");
  return f.result();
}

Status fromJson(const Json& j, ShutdownArgs& out) {
  if (auto st = checkObject(j, "ShutdownArgs")) return *st;
  Fields f(j, "ShutdownArgs");
  f.read("keep_pending", out.keepPending, "bool");
  return f.result();
}

Status fromJson(const Json& j, LogsArgs& out) {
  if (auto st = checkObject(j, "LogsArgs")) return *st;
  Fields f(j, "LogsArgs");
  f.read("id", out.id, "string");
  f.read("follow", out.follow, "bool");
  f.read("tail", out.tail, "int");
  return f.result();
}

Status fromJson(const Json& j, ListResult& out) {
  if (auto st = checkObject(j, "ListResult")) return *st;
  Fields f(j, "ListResult");
  f.readList("sessions", out.sessions, "[]SessionInfo");
  return f.result();
}

Status fromJson(const Json& j, StatusInfo& out) {
  if (auto st = checkObject(j, "StatusInfo")) return *st;
  Fields f(j, "StatusInfo");
  f.read("pid", out.pid, "int");
  f.read("version", out.version, "string");
  f.read("started_at", out.startedAt, "int64");
  f.read("sessions", out.sessions, "int");
  f.read("heartbeat", out.heartbeat, "bool");
  f.read("stopped_reason", out.stoppedReason, "string");
  f.read("heartbeat_error", out.heartbeatError, "string");
  f.read("metrics_address", out.metricsAddress, "string");
  f.read("metrics_error", out.metricsError, "string");
  out.metricsReported = j.contains("metrics_address") || j.contains("metrics_error");
  return f.result();
}

Status decodeRaw(std::string_view raw, Json& out) {
  if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
  auto parsed = parseJson(raw);
  if (!parsed) return fail(parsed.error());
  out = std::move(*parsed);
  return {};
}


namespace {
template <class T>
Status decodeInto(std::string_view raw, T& out) {
  Json j;
  if (auto st = decodeRaw(raw, j); !st) return st;
  return fromJson(j, out);
}
}  // namespace

std::string encodeRecord(const DaemonInfo& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, DaemonInfo& out) { return decodeInto(raw, out); }
std::string encodeRecord(const Request& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, Request& out) { return decodeInto(raw, out); }
std::string encodeRecord(const Response& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, Response& out) { return decodeInto(raw, out); }
std::string encodeRecord(const SessionInfo& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, SessionInfo& out) { return decodeInto(raw, out); }
std::string encodeRecord(const StartArgs& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, StartArgs& out) { return decodeInto(raw, out); }
std::string encodeRecord(const StartResult& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, StartResult& out) { return decodeInto(raw, out); }
std::string encodeRecord(const StopArgs& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, StopArgs& out) { return decodeInto(raw, out); }
std::string encodeRecord(const StopResult& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, StopResult& out) { return decodeInto(raw, out); }
std::string encodeRecord(const ShutdownArgs& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, ShutdownArgs& out) { return decodeInto(raw, out); }
std::string encodeRecord(const LogsArgs& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, LogsArgs& out) { return decodeInto(raw, out); }
std::string encodeRecord(const ListResult& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, ListResult& out) { return decodeInto(raw, out); }
std::string encodeRecord(const StatusInfo& v) { return jsonCompact(toJson(v)); }
Status decodeRecord(std::string_view raw, StatusInfo& out) { return decodeInto(raw, out); }

}  // namespace vdft::ipc
