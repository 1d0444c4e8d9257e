// The simulated Veldrift service: accounts with plans and workspaces, devices and their
// tokens, device codes, tunnels with every record field, runtime leases, the remote-command
// queue, heartbeats with configuration epochs, stats and the advertised CLI version — plus
// fault injection for tests. Everything lives behind one lock; HTTP servers (ApiServer) and
// the relay nodes only call the methods below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "api/remote_command.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vdft::sim {

using SysTime = std::chrono::system_clock::time_point;

struct Plan {
  std::string id = "plan_free";
  std::string name = "FREE";
  bool singleActiveDevice = true;
  std::optional<std::int64_t> maxActiveDevices = 1;
  bool remoteControlAvailable = true;
  std::string remoteControlCode;  // availability code when not available
  std::int64_t tunnelLimit = 10;
};

struct Account {
  std::string userId;  // assigned when empty
  std::string username;
  std::string email;
  std::string password;
  std::string planId = "plan_free";
  // Workspaces the user belongs to; a personal one is added when none is given.
  std::vector<api::Workspace> workspaces;
  std::string currentWorkspace = "personal";
};

struct Device {
  std::string deviceId, userId, name, platform, appVersion;
  bool active = true;        // false once another device took over (single-device plans)
  std::string stoppedCode;   // heartbeat answers 403 with this error_code when set
  SysTime lastSeen{};
  bool remoteEnabled = false;
  std::string remoteEnabledAt;
  std::vector<std::string> capabilities;
  std::vector<std::string> activeTunnels;  // from the last heartbeat
  int heartbeats = 0;
};

// A tunnel as the service stores it. `record` holds every wire field; the dynamic ones
// (is_live, last_device, runtime) are filled in when it is sent.
struct Tunnel {
  api::Tunnel record;
  std::string userId;
  std::string workspace = "personal";
};

struct Lease {
  std::string leaseId, tunnelId, deviceId, userId, controlToken;
  std::int64_t generation = 0;
  SysTime expires{};
  bool released = false;
  std::string releaseReason;
};

struct AckRecord {
  std::string status;
  Json result;
};

struct RemoteCommandEntry {
  api::RemoteCommand command;
  std::vector<AckRecord> acks;
  int deliveries = 0;
  int redeliveries = 0;  // deliveries still owed whatever the status (a lost acknowledgement)
};

enum class FaultKind {
  Delay,   // wait `delay`, then answer normally (or with `status` when it is set)
  Status,  // answer `status` with `body` and `contentType` at once
  Hold,    // wait until releaseHeld() (at most `delay`), then answer as Delay does
};

struct Fault {
  std::string server{};      // "" = every server
  std::string method{};      // "" = every method
  std::string pathPrefix{};  // matched against the path without the query
  FaultKind kind = FaultKind::Status;
  std::chrono::milliseconds delay{0};
  int status = 0;
  std::string body{};
  std::string contentType = "application/json";
  int times = -1;  // how many requests it applies to; -1 = until cleared
  int skip = 0;    // matching requests let through before it starts applying
};

struct RequestRecord {
  std::string server, method, path, target;  // target = path + "?" + query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int status = 0;
};

// What a relay node learns when it checks a control connection's hello.
struct TunnelAuth {
  std::string tunnelId, userId;
  api::Tunnel tunnel;          // the record as the service currently has it
  std::string leaseId;         // set when the token is a runtime lease's token
  std::int64_t generation = 0;
  std::string deviceId;        // the lease holder, when leased
};

struct SimRequest {
  std::string server = "primary";
  std::string method, path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string baseUrl;  // of the server that received it (for verification links)
};

struct SimResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

struct Settings {
  std::chrono::milliseconds leaseTtl{90'000};
  std::int64_t pollAfterMs = 4'000;
  std::int64_t deviceCodeExpiresIn = 600;
  std::int64_t deviceCodeInterval = 5;
  bool includePagination = true;   // false: tunnel pages carry no "pagination" member
  bool epochsComplete = true;
  bool rotateRefreshTokens = true;
  bool refreshReturnsRefreshToken = true;
  bool renewBumpsGeneration = false;  // every renewal answers with the next generation (and requires it)
  bool emptyMapsAsArrays = true;   // heartbeat maps that are empty go out as [] (as the service does)
  std::string cliVersion = "0.0.0";
  std::string autoApproveUserId;   // set: new device codes are approved for this user at once (demo)
  std::chrono::milliseconds serverTimeOffset{0};  // the service's clock runs this far ahead
};

class SimState {
 public:
  SimState();

  // ---- set-up (tests and the admin interface) ----
  void addPlan(const Plan& p);
  std::string addAccount(Account a);  // returns the user id
  // Log a device in directly: registers it and returns {access token, refresh token}.
  std::pair<std::string, std::string> login(const std::string& userId, const std::string& deviceId,
                                            const std::string& deviceName = "test-device");
  void expireAccessTokens(const std::string& userId);
  void setCurrentWorkspace(const std::string& userId, const std::string& key);
  std::string addTunnel(Tunnel t);  // returns the tunnel id (assigned when empty)
  // Edits the record; the configuration epoch goes up by one unless the edit set it. False
  // when unknown.
  bool updateTunnel(const std::string& id, const std::function<void(api::Tunnel&)>& change);
  bool moveTunnel(const std::string& id, const std::string& nodeHost);
  bool removeTunnel(const std::string& id);
  std::optional<Tunnel> tunnel(const std::string& id) const;
  std::string queueRemoteCommand(const std::string& deviceId, const std::string& action, const std::string& tunnelId,
                                 Json payload = Json::object(), std::optional<SysTime> expiresAt = std::nullopt);
  std::optional<RemoteCommandEntry> remoteCommand(const std::string& id) const;
  // Delivers the command once more at the next poll, whatever its status (as the service
  // does when it did not see the acknowledgement). False when unknown.
  bool redeliverRemoteCommand(const std::string& id);
  void setDeviceStopped(const std::string& deviceId, const std::string& errorCode);
  std::optional<Device> device(const std::string& deviceId) const;
  std::vector<Lease> leases() const;
  bool expireLease(const std::string& leaseId);
  // Cancels the lease as the service does when the tunnel is taken over: renewals are
  // refused and its control token no longer opens connections. False when unknown.
  bool supersedeLease(const std::string& leaseId);
  // The tunnel's next `times` control connections are refused at the hello, whatever their
  // token (a replacement that cannot start). False when the tunnel is unknown.
  bool refuseControl(const std::string& tunnelId, int times);
  void setStats(const std::string& userId, const api::Stats& stats);
  void updateSettings(const std::function<void(Settings&)>& change);
  // Files of the download host ("/download/<name>", download_host.cpp).
  void setDownload(const std::string& name, std::string contents);
  void removeDownload(const std::string& name);

  // Device codes (the browser side of the device login).
  bool approveDeviceCode(const std::string& userCode, const std::string& userId);
  bool denyDeviceCode(const std::string& userCode);
  bool expireDeviceCode(const std::string& userCode);
  void slowDownDeviceCode(const std::string& userCode);  // the next poll answers slow_down
  std::vector<std::string> pendingUserCodes() const;

  // Tests: runs as each API request arrives, before the service handles it and outside the
  // state's lock, so a test can act as another process at that very moment.
  void setRequestHook(std::function<void(const SimRequest&)> hook);
  void runRequestHook(const SimRequest& r);

  // Faults and the request log.
  void addFault(Fault f);
  void clearFaults();
  // The fault that applies to this request (consuming one use), if any.
  std::optional<Fault> takeFault(const std::string& server, const std::string& method, const std::string& path);
  void recordRequest(RequestRecord r);
  std::vector<RequestRecord> requests() const;
  // Requests whose method matches (or "" for any) and whose path starts with the prefix.
  int countRequests(const std::string& method, const std::string& pathPrefix) const;
  void clearRequests();

  // API servers register themselves so the admin interface can make any of them refuse
  // connections by name.
  void registerServer(const std::string& name, std::function<Status(bool)> setRefusing);
  void unregisterServer(const std::string& name);
  Status setServerRefusing(const std::string& name, bool refusing);
  // Relay nodes register how to freeze them, by address, for the admin interface.
  void registerRelay(const std::string& address, std::function<void(bool frozen)> freeze);
  Status freezeRelay(const std::string& address, bool frozen);

  // Relay nodes: is `controlToken` valid for `tunnelId` right now? Accepts the tunnel's own
  // control token for tunnels not under a runtime lease, and the token of a live (not
  // released, not expired, current-generation) lease for any tunnel.
  std::optional<TunnelAuth> authorizeControl(const std::string& tunnelId, const std::string& controlToken) const;

  // ---- the service's API (every path the client uses) ----
  SimResponse handle(const SimRequest& req);
  // A JSON snapshot of the whole state (admin "GET /_admin/state").
  Json snapshot() const;

  // Waits up to `d` or until `interrupted()` says stop; used for injected delays.
  void sleepFor(std::chrono::milliseconds d, const std::function<bool()>& interrupted);
  // A request under a Hold fault: waits until releaseHeld(), `limit` or `interrupted()`.
  void hold(std::chrono::milliseconds limit, const std::function<bool()>& interrupted);
  // Lets every request held so far go on.
  void releaseHeld();
  // Requests waiting under a Hold fault right now.
  int heldRequests() const;
  void wake();

 private:
  struct TokenInfo {
    std::string userId, deviceId;
    bool expired = false;
  };
  struct DeviceCode {
    std::string deviceCode, userCode, deviceId, deviceName, platform, appVersion;
    std::string approvedUser;
    bool denied = false, expired = false, slowDown = false;
    SysTime expires{};
  };
  struct Caller {
    std::string userId, deviceId, workspace;
    const Account* account = nullptr;
  };

  // Handlers, one per resource (in api_handlers.cpp); called with mu_ held.
  SimResponse deviceCode(const SimRequest& req, const Json& body);
  SimResponse deviceToken(const SimRequest& req, const Json& body);
  SimResponse passwordAuth(const SimRequest& req, const Json& body);
  SimResponse refresh(const SimRequest& req, const Json& body);
  SimResponse workspaces(const Caller& c);
  SimResponse tunnelList(const SimRequest& req, const Caller& c);
  SimResponse tunnelDetail(const Caller& c, const std::string& id, bool endpoint);
  SimResponse heartbeat(const Caller& c, const Json& body);
  SimResponse remoteStatus(const Caller& c);
  SimResponse remoteConsent(const Caller& c, const Json& body);
  SimResponse remotePoll(const Caller& c);
  SimResponse remoteAck(const Caller& c, const std::string& id, const Json& body);
  SimResponse leaseAcquire(const Caller& c, const std::string& tunnelId);
  SimResponse leaseRenew(const Caller& c, const std::string& leaseId, const Json& body);
  SimResponse leaseRelease(const Caller& c, const std::string& leaseId, const Json& body);
  SimResponse stats(const Caller& c);
  SimResponse versions();
  SimResponse download(const std::string& name);

  std::optional<SimResponse> authenticate(const SimRequest& req, Caller& out);
  std::pair<std::string, std::string> issueTokens(const std::string& userId, const std::string& deviceId);
  Device& registerDevice(const std::string& userId, const std::string& deviceId, const std::string& name,
                         const std::string& platform, const std::string& appVersion);
  api::AuthResponse authResponse(const Account& a, const std::string& deviceId);
  api::DevicePolicy policyFor(const Account& a) const;
  const Plan& planOf(const Account& a) const;
  api::Tunnel wireTunnel(const Tunnel& t) const;
  const Lease* liveLease(const std::string& tunnelId) const;
  Tunnel* visibleTunnel(const Caller& c, const std::string& id);
  std::string newId(const std::string& prefix);
  SysTime now() const { return std::chrono::system_clock::now(); }

  mutable std::mutex mu_;
  std::condition_variable wakeCv_;
  std::uint64_t wakeGen_ = 0;
  std::uint64_t releaseGen_ = 0;
  int held_ = 0;
  std::uint64_t seq_ = 0;
  Settings settings_;
  std::map<std::string, Plan> plans_;
  std::map<std::string, Account> accounts_;  // by user id
  std::function<void(const SimRequest&)> requestHook_;
  std::map<std::string, TokenInfo> accessTokens_;
  std::map<std::string, TokenInfo> refreshTokens_;
  std::map<std::string, Device> devices_;  // by device id
  std::map<std::string, DeviceCode> deviceCodes_;  // by device code
  std::map<std::string, std::string> downloads_;   // download host files by name
  std::vector<std::string> tunnelOrder_;
  std::map<std::string, Tunnel> tunnels_;
  std::map<std::string, Lease> leases_;
  mutable std::map<std::string, int> refuseControl_;  // tunnel id -> hellos still to refuse
  std::vector<std::string> commandOrder_;
  std::map<std::string, RemoteCommandEntry> commands_;
  std::map<std::string, api::Stats> stats_;
  std::vector<Fault> faults_;
  std::vector<RequestRecord> requests_;
  std::map<std::string, std::function<Status(bool)>> servers_;
  std::map<std::string, std::function<void(bool)>> relays_;
};

}  // namespace vdft::sim
