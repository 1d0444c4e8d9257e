// The service's records as they appear on the wire. Every member is optional: a missing
// member (or null) leaves the zero value; a member of the wrong type fails the whole
// response with an error naming the member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vdft::api {

// An integer sent as a JSON number or as a string holding a base-10 integer.
struct FlexInt {
  std::int64_t value = 0;
  FlexInt() = default;
  FlexInt(std::int64_t v) : value(v) {}  // NOLINT: used like the number it is
  operator std::int64_t() const { return value; }
  bool operator==(const FlexInt&) const = default;
};

// A float sent as a JSON number or as a string holding one.
struct FlexFloat {
  double value = 0;
  FlexFloat() = default;
  FlexFloat(double v) : value(v) {}  // NOLINT
  operator double() const { return value; }
};

struct GamePreset {
  std::string ID, Slug;
};

struct LastDevice {
  std::string ID, DeviceID, DeviceName, Platform, LastSeen;
};

struct RemoteDeviceInfo {
  std::string ID, DeviceID, DeviceName, Platform, AppVersion;
  bool IsActive = false, IsOnline = false, RemoteControlEnabled = false, SupportsRemoteControl = false;
  std::vector<std::string> Capabilities;
  std::string LastSeenAt;
};

struct TunnelRuntime {
  bool IsRunning = false;
  std::int64_t Generation = 0;
  std::string LeaseExpiresAt;
  std::optional<RemoteDeviceInfo> Device;
};

struct TunnelDeviceBindings {
  bool Unrestricted = false;
  std::vector<std::string> DeviceIDs;
  std::vector<RemoteDeviceInfo> Devices;
};

struct ExtraPort {
  std::string ID;
  FlexInt Port;  // "local_port"
  std::string Protocol;
  FlexInt RemotePort;
};

struct Tunnel {
  std::string GamePresetID;
  std::optional<GamePreset> Preset;  // "game_preset"
  std::string ID, Name, Subdomain, CustomDomain, Protocol;
  FlexInt LocalPort;
  std::string LocalHost;
  FlexInt RemotePort;
  std::string Status;
  bool IsLive = false;
  std::optional<LastDevice> Last;  // "last_device"
  std::string ConnectionAddress, ConnectionHost, ControlHost, ControlToken, ControlMode;
  FlexInt RuntimeGeneration;
  TunnelRuntime Runtime;
  TunnelDeviceBindings DeviceBindings;
  bool UpgradeRequired = false;
  std::int64_t ConfigEpoch = 0;
  std::vector<ExtraPort> ExtraPorts;
  std::string NodeName, CreatedAt;

  // Live right now on a device other than `deviceID`.
  bool RunningElsewhere(const std::string& deviceID) const;
};

struct TunnelEndpoint {
  std::string TunnelID, ControlHost, ControlToken, ControlMode;
  FlexInt RuntimeGeneration;
  bool UpgradeRequired = false;
  FlexInt RemotePort;
  std::string Protocol, Status;
  std::int64_t ConfigEpoch = 0;
  std::vector<ExtraPort> ExtraPorts;
};

struct PlanInfo {
  std::string Name, ID;
};

struct Pagination {
  std::int64_t Limit = 0, Offset = 0, Total = 0;
};

struct TunnelListResponse {
  bool Success = false;
  std::vector<Tunnel> Tunnels;
  PlanInfo Plan;
  Pagination Page;  // "pagination"
};

struct TunnelResponse {
  bool Success = false;
  Tunnel Tunnel_;  // "tunnel"
};

struct Workspace {
  std::string Key, Type, ID, Name, Role;
  bool Selected = false;
};

struct WorkspaceListResponse {
  std::string CurrentWorkspace;
  std::vector<Workspace> Workspaces;
};

struct DeviceCodeRequest {
  std::string DeviceID, DeviceName, Platform, AppVersion;
};

struct DeviceCodeResponse {
  std::string DeviceCode, UserCode, VerificationURI, VerificationURIComplete;
  std::int64_t ExpiresIn = 0, Interval = 0;
};

struct AuthRequest {
  std::string Email, Password, DeviceID, DeviceName, Platform, AppVersion;
  bool ConfirmDeviceSwitch = false;  // left out when false
};

struct DevicePolicy {
  std::string PlanName;
  bool SingleActiveDevice = false;
  std::optional<std::int64_t> MaxActiveDevices;  // absent/null: no limit given
  bool RemoteControlAvailable = false;
  std::string RemoteControlCode;
};

struct AuthResponse {
  std::string Token, RefreshToken, UserID, Username, Email, PlanName;
  DevicePolicy Policy;  // "device_policy"
};

struct DeviceInfo {
  std::string ID, DeviceID, DeviceName, Platform, AppVersion;
  bool IsOnline = false;
  std::string LastSeenAt;
};

struct HeartbeatResponse {
  bool Success = false;
  std::map<std::string, std::int64_t> TunnelEpochs;
  std::map<std::string, std::string> TunnelStatuses;
  bool TunnelEpochsComplete = false;
};

struct RemoteStatus {
  bool Enabled = false;
  std::string EnabledAt;
  std::vector<std::string> Capabilities;
  bool Available = false;         // from the sibling "availability" object
  std::string AvailabilityCode;   // likewise
};

struct RemoteAvailability {
  bool Available = false;
  std::string Code;
};

struct RuntimeLease {
  std::string LeaseID;
  std::int64_t Generation = 0;
  std::string ExpiresAt, ControlToken;
};

struct StatsTunnels {
  FlexInt Active, Total, Limit;
};

struct DailyBandwidth {
  std::string Day;
  FlexInt BytesIn, BytesOut, TotalBytes;
  FlexFloat UsedMB;
};

struct StatsBandwidth {
  FlexFloat UsedMB;
  FlexInt BytesIn, BytesOut, TodayBytes;
  FlexFloat CurrentMbps, PeakMbps;
  std::string PeakHour;
  FlexInt DailyDays;
  std::vector<DailyBandwidth> Daily;
};

struct StatsNode {
  std::string Name, Region, RegionFlag, Country, Status;
};

struct Stats {
  StatsTunnels Tunnels;
  StatsBandwidth Bandwidth;
  PlanInfo Plan;
  StatsNode Node;
};

struct StatsResponse {
  bool Success = false;
  Stats Stats_;  // "stats"
};

struct VersionsResponse {
  std::string CLIVersion;  // "cli.version"
  bool CLIRequired = false;
};

// Decoders: the body text (or a parsed value) to a record; errors name the member.
Result<FlexInt> decodeFlexInt(const Json& v);
Result<FlexFloat> decodeFlexFloat(const Json& v);
Result<Tunnel> decodeTunnel(const Json& v);
Result<TunnelListResponse> decodeTunnelList(std::string_view body);
Result<TunnelResponse> decodeTunnelResponse(std::string_view body);
Result<TunnelEndpoint> decodeTunnelEndpoint(std::string_view body);
Result<WorkspaceListResponse> decodeWorkspaceList(std::string_view body);
Result<DeviceCodeResponse> decodeDeviceCode(std::string_view body);
Result<AuthResponse> decodeAuthResponse(std::string_view body);
Result<DeviceInfo> decodeDeviceInfo(const Json& v);
Result<DevicePolicy> decodeDevicePolicy(const Json& v);
Result<HeartbeatResponse> decodeHeartbeat(std::string_view body);
Result<RuntimeLease> decodeRuntimeLease(const Json& v);
Result<StatsResponse> decodeStatsResponse(std::string_view body);
// {"success", "remote": {...}, "availability": {...}} as one RemoteStatus.
Result<RemoteStatus> decodeRemoteStatus(std::string_view body);
Result<VersionsResponse> decodeVersions(std::string_view body);

// Encoders (the wire form; FlexInt as a plain number). The simulator answers with these.
OrderedJson encodeTunnel(const Tunnel& t);
OrderedJson encodeTunnelEndpoint(const TunnelEndpoint& e);
OrderedJson encodeRemoteDeviceInfo(const RemoteDeviceInfo& d);
OrderedJson encodeExtraPort(const ExtraPort& p);
OrderedJson encodeRuntimeLease(const RuntimeLease& l);
OrderedJson encodeDevicePolicy(const DevicePolicy& p);
OrderedJson encodeDeviceInfo(const DeviceInfo& d);
OrderedJson encodeStats(const Stats& s);

}  // namespace vdft::api
