// Remote commands from the service's dashboard. Kept apart from the other records because
// their payload and result are free-form JSON values.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "api/time_text.hpp"

namespace vdft::api {

struct RemoteCommandError {
  std::string Code, Detail;
};

struct RemoteCommand {
  std::string ID, Action, Status, DeviceID, TunnelID;
  Json Payload;  // object (null when absent)
  std::string ExpiresAt, StartedAt, FinishedAt;
  Json Result;
  std::optional<RemoteCommandError> Error_;  // "error"
};

// One poll for a remote command: the command (if any), the delay before the next poll
// and the service's clock.
struct RemotePoll {
  std::optional<RemoteCommand> Command;
  std::chrono::milliseconds Delay{30'000};  // next poll delay (30 s after a failure)
  SysTime ServerTime{};                     // zero when absent or unparsable
  std::optional<Error> Err;
};

// The poll answer as sent.
struct RemotePollResponse {
  bool Success = false;
  std::optional<RemoteCommand> Command;
  std::int64_t PollAfterMs = 0;
  std::string ServerTime;
};

Result<RemoteCommand> decodeRemoteCommand(const Json& v);
Result<RemotePollResponse> decodeRemotePoll(std::string_view body);
OrderedJson encodeRemoteCommand(const RemoteCommand& c);

}  // namespace vdft::api
