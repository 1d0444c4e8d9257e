// The records exchanged between the front end and the daemon, and their JSON forms. Member
// order and the "omitted when empty" rules are part of the wire format: front ends and
// daemons of different versions read each other's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vdft::ipc {

// "daemon.json": where the daemon listens and the token that proves a caller is its user.
struct DaemonInfo {
  std::string transport;  // always "tcp"
  std::string addr;       // "127.0.0.1:<port>"
  std::string token;      // 64 lowercase hex digits
  int pid = 0;
  std::string version;
};

// One request per connection. `args` is the argument record as raw JSON text, empty when
// the command has none.
struct Request {
  std::string cmd;
  std::string token;
  std::string args;
};

// A stream line (`stream` true) or the final answer. `data` is raw JSON text, empty when none.
struct Response {
  bool ok = false;
  std::string error;
  std::string data;
  bool stream = false;
  std::string line;
};

// A session's ID, the key the daemon and every front end derive from a tunnel ID: its first 8
// bytes (the whole ID when shorter), cut by bytes and compared byte for byte. A key, not
// display text: a view shows it through the sanitiser.
std::string sessionID(std::string_view tunnelID);

struct SessionInfo {
  std::string mode;
  bool experimental = false;
  std::string id;
  std::string label;
  std::string protocol;
  int localPort = 0;
  std::string localHost;
  std::string preferredLocalHost;
  int remotePort = 0;
  std::string address;
  std::string state;
  std::int64_t startedAt = 0;
  std::int64_t reconnects = 0;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  std::string health;
  std::int64_t udpDropped = 0;  // UDP datagrams the daemon had to drop; sent only when non-zero

  bool operator==(const SessionInfo&) const = default;
};

struct StartArgs {
  std::vector<std::string> selectors;
  bool all = false;
  std::string localHost;
};

struct StartResult {
  std::vector<SessionInfo> started;
  std::vector<std::string> errors;
};

struct StopArgs {
  std::vector<std::string> ids;
  bool all = false;
};

struct StopResult {
  std::vector<std::string> stopped;
};

// "shutdown" takes these optionally: `keep_pending` (sent only by a front end that starts a
// new daemon right after, a refresh) keeps the tunnels still waiting to be resumed for it; a
// user's stop drops them. A daemon that predates the member ignores it.
struct ShutdownArgs {
  bool keepPending = false;
};

struct LogsArgs {
  std::string id;
  bool follow = false;
  int tail = 0;  // 0 or less: every buffered line
};

struct ListResult {
  std::vector<SessionInfo> sessions;
};

struct StatusInfo {
  int pid = 0;
  std::string version;
  std::int64_t startedAt = 0;
  int sessions = 0;
  bool heartbeat = false;
  std::string stoppedReason;
  std::string heartbeatError;
  // The metrics endpoint: where it listens ("" when off or not listening), and why it does
  // not listen when it was asked to ("" otherwise). A daemon that has the endpoint sets
  // metricsReported and always sends metrics_address, empty or not, so that a front end can
  // tell "off" from a daemon that predates the endpoint (which sends neither).
  std::string metricsAddress;
  std::string metricsError;
  bool metricsReported = false;
};

// Raw JSON text passed through untouched (an argument record built elsewhere).
struct RawJson {
  std::string text;
};

OrderedJson toJson(const DaemonInfo& v);
OrderedJson toJson(const Request& v);
OrderedJson toJson(const Response& v);
OrderedJson toJson(const SessionInfo& v);
OrderedJson toJson(const StartArgs& v);
OrderedJson toJson(const StartResult& v);
OrderedJson toJson(const StopArgs& v);
OrderedJson toJson(const StopResult& v);
OrderedJson toJson(const ShutdownArgs& v);
OrderedJson toJson(const LogsArgs& v);
OrderedJson toJson(const ListResult& v);
OrderedJson toJson(const StatusInfo& v);

// Decoding follows the usual JSON decoder rules: unknown members are ignored, missing ones
// keep their defaults, null leaves a record untouched and empties a list; a member of the
// wrong type is an error naming the record and member.
Status fromJson(const Json& j, DaemonInfo& out);
Status fromJson(const Json& j, Request& out);
Status fromJson(const Json& j, Response& out);
Status fromJson(const Json& j, SessionInfo& out);
Status fromJson(const Json& j, StartArgs& out);
Status fromJson(const Json& j, StartResult& out);
Status fromJson(const Json& j, StopArgs& out);
Status fromJson(const Json& j, StopResult& out);
Status fromJson(const Json& j, ShutdownArgs& out);
Status fromJson(const Json& j, LogsArgs& out);
Status fromJson(const Json& j, ListResult& out);
Status fromJson(const Json& j, StatusInfo& out);

// Compact JSON text of a record, as embedded in `args` and `data`.
std::string encodeRecord(const DaemonInfo& v);
std::string encodeRecord(const Request& v);
std::string encodeRecord(const Response& v);
std::string encodeRecord(const SessionInfo& v);
std::string encodeRecord(const StartArgs& v);
std::string encodeRecord(const StartResult& v);
std::string encodeRecord(const StopArgs& v);
std::string encodeRecord(const StopResult& v);
std::string encodeRecord(const ShutdownArgs& v);
std::string encodeRecord(const LogsArgs& v);
std::string encodeRecord(const ListResult& v);
std::string encodeRecord(const StatusInfo& v);
inline std::string encodeRecord(const RawJson& v) { return v.text; }

// Parse raw JSON text (empty text is "unexpected end of JSON input") into a record.
Status decodeRaw(std::string_view raw, Json& out);
Status decodeRecord(std::string_view raw, DaemonInfo& out);
Status decodeRecord(std::string_view raw, Request& out);
Status decodeRecord(std::string_view raw, Response& out);
Status decodeRecord(std::string_view raw, SessionInfo& out);
Status decodeRecord(std::string_view raw, StartArgs& out);
Status decodeRecord(std::string_view raw, StartResult& out);
Status decodeRecord(std::string_view raw, StopArgs& out);
Status decodeRecord(std::string_view raw, StopResult& out);
Status decodeRecord(std::string_view raw, ShutdownArgs& out);
Status decodeRecord(std::string_view raw, LogsArgs& out);
Status decodeRecord(std::string_view raw, ListResult& out);
Status decodeRecord(std::string_view raw, StatusInfo& out);

}  // namespace vdft::ipc
