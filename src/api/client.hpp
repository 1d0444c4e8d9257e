// The service API client: JSON requests to the primary or secondary base URL with the
// account's bearer token and the device and workspace headers, one token refresh on 401,
// classified failures and fail-over when repeating the request elsewhere is safe.
// One client may be used by several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "api/router.hpp"
#include "api/transport.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vdft::api {

// Error codes callers test with Error::is().
inline constexpr std::string_view kCodeAPIError = "api_error";        // payload: APIError
inline constexpr std::string_view kCodeUnauthorized = "unauthorized";
inline constexpr std::string_view kCodeRequestFailed = "request_failed";
// Device-login sentinels; the code is also the error's text.
inline constexpr std::string_view kErrAuthorizationPending = "authorization_pending";
inline constexpr std::string_view kErrSlowDown = "slow_down";
inline constexpr std::string_view kErrAccessDenied = "access_denied";
inline constexpr std::string_view kErrExpiredToken = "expired_token";

// The service's error body; carried as the payload of an error coded kCodeAPIError.
struct APIError {
  int StatusCode = 0;
  std::string ErrorMessage;  // "error"
  std::string ErrorCode;     // "error_code"
  bool RequiresConfirmation = false;
  std::optional<DeviceInfo> ActiveDevice;
  api::DevicePolicy DevicePolicy;

  // ErrorMessage, or "HTTP <status>" when empty.
  std::string text() const;
  Error toError() const;
};
// The APIError inside an error chain, or nullptr.
const APIError* asAPIError(const Error& e);
// Decodes an error body; std::nullopt when it is not an APIError with a non-empty "error".
std::optional<APIError> decodeAPIError(int status, std::string_view body);

struct ClientTiming {
  std::chrono::milliseconds requestTimeout{12'000};  // per attempt, default RequestTimeout
  std::chrono::milliseconds authTimeout{20'000};     // per attempt on paths containing "/auth"
  TransportTiming transport;
  RouterTiming router;
};

struct ClientOptions {
  ClientTiming timing;
  // Endpoint state file; unset = "<home>/.veldrift/api_endpoint.json", "" = no persistence.
  std::optional<std::string> statePath;
  Clock clock;        // wall clock for the router; unset = system clock
  LogFn logf;         // unset = the process log
  ResolveFn resolve;  // unset = the system resolver
};

using TokenRefreshFn = std::function<Status(const std::string& token, const std::string& refreshToken)>;

// Tokens kept outside the client (credentials.json), where another process may have put
// newer ones for the same login.
struct StoredTokens {
  std::string token, refreshToken;
};
struct TokenStore {
  // The tokens stored now for this client's login; std::nullopt when there are none (logged
  // out, or the file belongs to another login).
  std::function<std::optional<StoredTokens>()> load;
  // Held across a refresh so that processes sharing the store refresh one at a time; the
  // returned object releases it. May be unset or return null.
  std::function<std::shared_ptr<void>()> lock;
};

struct TunnelList {
  std::vector<Tunnel> Tunnels;
  std::string PlanName, PlanID;
};

struct RemoteCommand;  // api/remote_command.hpp
struct RemotePoll;     // api/remote_command.hpp

// Poll-delay rules for remote commands: 3..30 s as sent, otherwise 4 s.
std::chrono::milliseconds remotePollDelay(std::int64_t pollAfterMs);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // An empty primary means the build's default primary; an empty secondary, no fail-over.
  static std::shared_ptr<Client> New(const std::string& primary, const std::string& secondary,
                                     const std::string& token, ClientOptions options = {});

  // Fields (each read and written under the client's lock).
  std::string Token() const;
  void SetToken(std::string v);
  std::string RefreshToken() const;
  void SetRefreshToken(std::string v);
  std::string DeviceID() const;
  void SetDeviceID(std::string v);
  std::string WorkspaceID() const;
  void SetWorkspaceID(std::string v);
  std::string Platform() const;
  void SetPlatform(std::string v);
  std::string AppVersion() const;
  void SetAppVersion(std::string v);
  std::optional<Error> InitError() const;
  void SetInitError(std::optional<Error> e);
  std::chrono::milliseconds RequestTimeout() const;
  void SetRequestTimeout(std::chrono::milliseconds d);
  void SetOnTokenRefresh(TokenRefreshFn fn);
  // Where refreshed tokens are shared with other processes. With a store, a 401 first looks
  // there (another process may have refreshed, spending the refresh token this client holds)
  // and refreshes only when nothing newer is stored; an explicit Refresh() starts from the
  // stored tokens too.
  void SetTokenStore(TokenStore store);

  Router& router() { return router_; }

  // The request path every operation goes through.
  Result<std::string> Do(std::string_view method, std::string_view path, const std::optional<OrderedJson>& body);
  Result<std::string> doWithRetry(std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body, bool allowRefresh);
  // A new access token, starting from the stored tokens when a store is set; when the service
  // rejects the refresh because another process has just spent the refresh token, that
  // process's stored tokens are taken instead.
  Status Refresh();

  // Operations.
  Result<DeviceCodeResponse> RequestDeviceCode(const std::string& deviceID, const std::string& deviceName,
                                               const std::string& platform, const std::string& appVersion);
  Result<AuthResponse> PollDeviceToken(const std::string& deviceCode);
  Result<AuthResponse> Auth(const AuthRequest& req);
  Result<TunnelList> ListTunnels();
  Result<WorkspaceListResponse> ListWorkspaces();
  Result<Tunnel> GetTunnel(const std::string& tunnelID);
  Result<TunnelEndpoint> GetTunnelEndpoint(const std::string& tunnelID);
  Result<HeartbeatResponse> Heartbeat(const std::string& deviceID, const std::vector<std::string>& activeTunnels);
  Result<RemoteStatus> GetRemoteStatus();
  Result<RemoteStatus> SetRemoteConsent(bool enabled);
  RemotePoll PollRemoteCommand();
  Result<RemoteCommand> AckRemoteCommand(const std::string& commandID, const std::string& status,
                                         const Json& result);
  Result<RuntimeLease> AcquireRuntimeLease(const std::string& tunnelID);
  Result<RuntimeLease> RenewRuntimeLease(const std::string& leaseID, std::int64_t generation);
  Status ReleaseRuntimeLease(const std::string& leaseID, std::int64_t generation);
  Result<Stats> GetStats();

  Client(const std::string& primary, const std::string& secondary, const std::string& token, ClientOptions options);

 private:
  struct Attempt {
    std::string body;
    int status = 0;
    std::string failure;  // set exactly when the endpoint failed and fail-over may apply
    bool ambiguous = false;
    std::optional<Error> err;
  };
  Attempt attempt(Host h, std::string_view method, std::string_view path, const std::optional<std::string>& body,
                  bool allowRefresh);
  Error finalError(const Attempt& r, std::string_view method, std::string_view path, std::string_view fallback);
  // One refresh for a 401 seen with `usedToken`; concurrent 401s share it.
  bool refreshAfter401(const std::string& usedToken);
  // Under refreshMu_: takes newer stored tokens or refreshes. `rejected` is the access token
  // the service refused (empty for an explicit refresh, which always asks the service).
  Status renewTokens(const std::string& rejected);
  // Takes the stored tokens (when there are any) in place of the client's.
  void adoptStored(const TokenStore& store);
  void adopt(const StoredTokens& t);
  // The refresh request itself and the hand-over of its answer; `accepted` (when given) is
  // set once the service's new tokens are in memory.
  Status refreshOnce(bool* accepted);
  std::string deviceQuery(char sep) const;

  mutable std::mutex mu_;
  std::string token_, refreshToken_, deviceID_, workspaceID_, platform_, appVersion_;
  std::optional<Error> initError_;
  std::chrono::milliseconds requestTimeout_;
  TokenRefreshFn onTokenRefresh_;
  TokenStore tokenStore_;

  std::mutex refreshMu_;
  const ClientTiming timing_;
  Transport transport_;
  Router router_;
};

// Versions: "v0.3.10" -> {0, 3, 10}; "1.4.0-rc1" -> {1, 4, 0}; "dev" -> {0}.
std::vector<std::int64_t> parseVersion(std::string_view v);
// Is a newer than b (numeric per component; more components wins a tie).
bool IsNewerVersion(std::string_view a, std::string_view b);
// Whether `v` is a release version, the one form the build and scripts/release.sh give
// this program's own version ("dev" aside): 1 to 64 ASCII characters, a digit first, then
// letters, digits, ".", "+" and "~", ending in a letter or digit, no two dots in a row
// ("1.4.0", "0.3.10", "1.4.0~rc1", "2.0.0+build.5"). A version from outside ends up in file
// names, URLs and on the terminal, so nothing else may pass.
bool isReleaseVersion(std::string_view v);
// The CLI version the service advertises, asked without any credentials (5 s limit); ""
// when it names none, an error when what it names is not a release version.
Result<std::string> CheckVersion(const std::string& primary, const std::string& secondary,
                                 ClientOptions options = {});

}  // namespace vdft::api
