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
  bool operator==(const StoredTokens&) const = default;
};
struct TokenStore {
  // The tokens stored now for this client's login; std::nullopt when there are none (logged
  // out, or the file belongs to another login).
  std::function<std::optional<StoredTokens>()> load;
  // Held across a refresh so that processes sharing the store refresh one at a time; the
  // returned object releases it. May be unset or return null.
  std::function<std::shared_ptr<void>()> lock;
  // The same lock without waiting, for a save that can as well be tried later: std::nullopt
  // while another holder has it. Unset: `lock` serves.
  std::function<std::optional<std::shared_ptr<void>>()> tryLock;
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
  // and refreshes only when something newer is stored; an explicit Refresh() starts from the
  // stored tokens too. "Newer" is a pair other than the one this client last read from the
  // store or wrote to it (the client's tokens when the store is set): a pair whose save
  // failed leaves the spent one in the store, which must never be taken back. Such a pair is
  // kept: saved again at once, before each later request and when the client goes away,
  // unless another process has stored a pair meanwhile.
  void SetTokenStore(TokenStore store);
  // For a client that replaces `previous` (the same login rebuilt from the store): takes over
  // the refreshed pair `previous` could not save, when the store still holds the pair
  // `previous` last read or wrote, and tries to save it. `previous` keeps the pair in memory
  // but no longer saves it itself. Nothing happens without such a pair.
  void TakeOverUnsaved(Client& previous);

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
  // Tries once more to save a pair whose save failed: after this the pair would be gone.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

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
  // Takes the stored tokens in place of the client's when they are newer (see SetTokenStore).
  void adoptStored(const TokenStore& store);
  bool storedIsNewer(const std::optional<StoredTokens>& stored) const;
  void adopt(const StoredTokens& t);
  // Saves a refreshed pair whose save failed, when the store still holds what it held then.
  // `wait`: for the store's lock (the last chance), rather than trying it once.
  void retryPendingSave(bool wait);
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
  StoredTokens synced_;       // the pair last read from the store or written to it
  bool pendingSave_ = false;  // the client's pair is a refreshed one whose save failed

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
