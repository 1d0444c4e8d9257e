// Records and operations: tolerant numbers, pagination, the heartbeat decoder, device-login
// sentinels, remote-command polling, versions and escaping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/escape.hpp"
#include "api/remote_command.hpp"
#include "support/api_sim.hpp"

using namespace std::chrono_literals;

namespace vdft {
namespace {

using test::SimService;

TEST(FlexNumbers, DecodeTable) {
  struct Case {
    const char* json;
    bool ok;
    std::int64_t value;
  };
  for (const Case& tc : {Case{"80", true, 80}, Case{"\"80\"", true, 80}, Case{"\"-7\"", true, -7},
                         Case{"\"+7\"", true, 7}, Case{"80.5", false, 0}, Case{"80.0", false, 0},
                         Case{"8e1", false, 0}, Case{"\"80.5\"", false, 0}, Case{"\"\"", false, 0},
                         Case{"\" 80\"", false, 0}, Case{"null", false, 0}, Case{"true", false, 0},
                         Case{"\"99999999999999999999\"", false, 0}}) {
    SCOPED_TRACE(tc.json);
    auto r = api::decodeFlexInt(Json::parse(tc.json));
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? "" : r.error().message());
    if (tc.ok) {
      EXPECT_EQ(r->value, tc.value);
    }
  }
  EXPECT_DOUBLE_EQ(api::decodeFlexFloat(Json::parse("\"12.5\""))->value, 12.5);
  EXPECT_DOUBLE_EQ(api::decodeFlexFloat(Json::parse("3"))->value, 3);
  EXPECT_FALSE(api::decodeFlexFloat(Json::parse("\"12.5MB\"")));
  EXPECT_FALSE(api::decodeFlexFloat(Json::parse("null")));
}

TEST(FlexNumbers, OutOfRangeIsRefusedNotWrapped) {
  struct Case {
    const char* json;
    bool ok;
    std::int64_t value;
  };
  for (const Case& tc : {
           Case{"9223372036854775807", true, INT64_MAX},
           Case{"-9223372036854775808", true, INT64_MIN},
           Case{"\"9223372036854775807\"", true, INT64_MAX},
           Case{"9223372036854775808", false, 0},     // 2^63
           Case{"18446744073709551615", false, 0},    // 2^64 - 1, which used to decode as -1
           Case{"18446744073709551616", false, 0},    // 2^64
           Case{"-9223372036854775809", false, 0},    // -2^63 - 1
           Case{"\"9223372036854775808\"", false, 0},
           Case{"\"18446744073709551615\"", false, 0},
           Case{"\"-9223372036854775809\"", false, 0},
           Case{"123456789012345678901234567890", false, 0},
           Case{"\"123456789012345678901234567890\"", false, 0},
           Case{"1e30", false, 0},
           Case{"\"1e30\"", false, 0},
       }) {
    SCOPED_TRACE(tc.json);
    auto r = api::decodeFlexInt(Json::parse(tc.json));
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? std::to_string(r->value) : r.error().message());
    if (tc.ok) {
      EXPECT_EQ(r->value, tc.value);
    } else {
      EXPECT_NE(r.error().message().find("value: invalid integer \""), std::string::npos) << r.error().message();
    }
  }

  // In a record the path names the member, and the whole response fails.
  auto list = api::decodeTunnelList(R"({"tunnels":[{"id":"a","local_port":18446744073709551615}]})");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "tunnels[0].local_port: invalid integer \"18446744073709551615\"");
  // A plain 64-bit member refuses it the same way a wrong type is refused.
  auto epoch = api::decodeTunnelList(R"({"tunnels":[{"id":"a","config_epoch":9223372036854775808}]})");
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().message(), "json: cannot unmarshal number into tunnels[0].config_epoch of type int64");

  // Floats: large but finite values are numbers; beyond the double range they are not.
  EXPECT_DOUBLE_EQ(api::decodeFlexFloat(Json::parse("\"1e30\""))->value, 1e30);
  EXPECT_DOUBLE_EQ(api::decodeFlexFloat(Json::parse("1e30"))->value, 1e30);
  EXPECT_DOUBLE_EQ(api::decodeFlexFloat(Json::parse("18446744073709551615"))->value, 18446744073709551615.0);
  auto huge = api::decodeFlexFloat(Json::parse("\"1e400\""));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "value: invalid number \"1e400\"");
}

// Floats in strings are decimal numbers only; the C reader's other forms are refused, and a
// value below the smallest normal double is that small value (it used to fail the response).
TEST(FlexNumbers, FloatTextIsDecimalOnly) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  for (const Case& tc : {
           Case{"12.5", true, 12.5},
           Case{"-0.25", true, -0.25},
           Case{"+3", true, 3},
           Case{".5", true, 0.5},
           Case{"5.", true, 5},
           Case{"1E3", true, 1000},
           Case{"2e-3", true, 0.002},
           Case{"1e-310", true, 1e-310},  // a denormal
           Case{"1e-400", true, 0},       // below every double: zero
           Case{"-1e-400", true, -0.0},
           Case{"1e400", false, 0},
           Case{"-1e400", false, 0},
           Case{"nan", false, 0},
           Case{"NaN", false, 0},
           Case{"nan(7)", false, 0},
           Case{"inf", false, 0},
           Case{"-Infinity", false, 0},
           Case{"0x10", false, 0},
           Case{"0x1p-2", false, 0},
           Case{"", false, 0},
           Case{".", false, 0},
           Case{"-", false, 0},
           Case{"1e", false, 0},
           Case{"1e+", false, 0},
           Case{"e5", false, 0},
           Case{" 1", false, 0},
           Case{"1 ", false, 0},
           Case{"1,5", false, 0},
           Case{"1_000", false, 0},
           Case{"--1", false, 0},
       }) {
    SCOPED_TRACE(tc.text);
    auto r = api::decodeFlexFloat(Json(tc.text));
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? std::to_string(r->value) : r.error().message());
    if (tc.ok) {
      EXPECT_DOUBLE_EQ(r->value, tc.value);
    } else {
      EXPECT_EQ(r.error().message(), std::string("value: invalid number \"") + tc.text + "\"");
    }
  }
  // In a stats answer the whole response no longer fails for a tiny figure.
  auto stats = api::decodeStatsResponse(R"({"success":true,"stats":{"bandwidth":{"current_mbps":"1e-310"}}})");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_DOUBLE_EQ(stats->Stats_.Bandwidth.CurrentMbps.value, 1e-310);
}

TEST(Records, TunnelDecodingIsStrictAboutTypes) {
  auto list = api::decodeTunnelList(
      R"({"success":true,"tunnels":[{"id":"t1","local_port":"80","remote_port":31000,"extra_ports":[{"id":"x","local_port":"19132","protocol":"udp"}],"last_device":null,"runtime":{"device":null}}],"plan":{"name":"FREE","id":"plan_free"}})");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Tunnels.at(0).LocalPort.value, 80);
  EXPECT_EQ(list->Tunnels[0].ExtraPorts.at(0).Port.value, 19132);
  EXPECT_FALSE(list->Tunnels[0].Last);

  auto frac = api::decodeTunnelList(R"({"tunnels":[{"id":"a","local_port":80},{"id":"b","local_port":80.5}]})");
  ASSERT_FALSE(frac);
  EXPECT_NE(frac.error().message().find("tunnels[1].local_port"), std::string::npos) << frac.error().message();

  auto wrong = api::decodeTunnelList(R"({"tunnels":[{"id":"a","is_live":"yes"}]})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal string into tunnels[0].is_live of type bool");
  EXPECT_FALSE(api::decodeTunnelList("<html>oops</html>"));
  EXPECT_FALSE(api::decodeTunnelList("[]"));
}

TEST(Records, RemoteAnswers) {
  auto st = api::decodeRemoteStatus(
      R"({"success":true,"remote":{"enabled":true,"capabilities":["a"]},"availability":{"available":false,"code":"plan"}})");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Enabled);
  EXPECT_FALSE(st->Available);
  EXPECT_EQ(st->AvailabilityCode, "plan");
  auto bad = api::decodeRemoteStatus(R"({"remote":{"enabled":"yes"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into remote.enabled of type bool");
  auto poll = api::decodeRemotePoll(R"({"command":{"id":"c1","payload":[1]}})");
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().message(), "json: cannot unmarshal array into command.payload of type object");
}

TEST(Records, RunningElsewhere) {
  api::Tunnel t;
  t.IsLive = true;
  EXPECT_FALSE(t.RunningElsewhere("me"));  // live, no last device
  t.Last = api::LastDevice{"1", "me", "", "", ""};
  EXPECT_FALSE(t.RunningElsewhere("me"));
  EXPECT_FALSE(t.RunningElsewhere(""));
  t.Last->DeviceID = "other";
  EXPECT_TRUE(t.RunningElsewhere("me"));
  t.IsLive = false;
  EXPECT_FALSE(t.RunningElsewhere("me"));
}

TEST(Records, HeartbeatMaps) {
  struct Case {
    const char* body;
    const char* error;  // "" = decodes
    std::size_t epochs, statuses;
  };
  for (const Case& tc : {
           Case{R"({"success":true,"tunnel_epochs":[],"tunnel_statuses":null})", "", 0, 0},
           Case{R"({"success":true})", "", 0, 0},
           Case{R"({"tunnel_epochs":{},"tunnel_statuses":[]})", "", 0, 0},
           Case{R"({"tunnel_epochs":{"a":3,"b":4},"tunnel_statuses":{"a":"active"}})", "", 2, 1},
           Case{R"({"tunnel_epochs":[{"a":3}]})", "tunnel_epochs: expected an object or an empty array", 0, 0},
           Case{R"({"tunnel_statuses":["x"]})", "tunnel_statuses: expected an object or an empty array", 0, 0},
           Case{R"({"tunnel_epochs":{"a":"3"}})", "tunnel_epochs: json: cannot unmarshal string into tunnel_epochs.a of type int64", 0, 0},
       }) {
    SCOPED_TRACE(tc.body);
    auto r = api::decodeHeartbeat(tc.body);
    if (*tc.error != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->TunnelEpochs.size(), tc.epochs);
    EXPECT_EQ(r->TunnelStatuses.size(), tc.statuses);
  }
}

TEST(Operations, ListTunnelsPages) {
  struct Case {
    int tunnels;
    bool pagination;
    int requests;
  };
  for (const Case& tc : {Case{250, true, 3}, Case{200, false, 3}, Case{100, true, 1}, Case{0, true, 1}}) {
    SCOPED_TRACE(testing::Message() << tc.tunnels << " tunnels, pagination " << tc.pagination);
    SimService svc(false);
    svc.state->updateSettings([&](sim::Settings& s) { s.includePagination = tc.pagination; });
    for (int i = 0; i < tc.tunnels; ++i) svc.addTunnel(fmt::format("t{:03}", i), 1000 + i);
    auto list = svc.client()->ListTunnels();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->Tunnels.size(), static_cast<std::size_t>(tc.tunnels));
    for (int i = 0; i < tc.tunnels; ++i) EXPECT_EQ(list->Tunnels[i].Name, fmt::format("t{:03}", i));
    EXPECT_EQ(list->PlanName, "FREE");
    EXPECT_EQ(list->PlanID, "plan_free");
    auto reqs = svc.state->requests();
    ASSERT_EQ(static_cast<int>(reqs.size()), tc.requests);
    for (int i = 0; i < tc.requests; ++i) {
      EXPECT_EQ(reqs[i].target, fmt::format("/api/agent/tunnels?limit=100&offset={}&device_id=dev-0001", i * 100));
    }
  }
}

TEST(Operations, ListTunnelsFailsOnABadPage) {
  SimService svc(false);
  for (int i = 0; i < 150; ++i) svc.addTunnel(fmt::format("t{}", i));
  sim::Fault f;
  f.pathPrefix = "/api/agent/tunnels";
  f.status = 200;
  f.body = R"({"tunnels":[{"id":"x","local_port":80.5}],"pagination":{"total":150}})";
  f.skip = 1;  // the first page is served normally, the second is broken
  svc.state->addFault(f);
  auto broken = svc.client()->ListTunnels();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "tunnels[0].local_port: invalid integer \"80.5\"");
  EXPECT_EQ(svc.count("", "GET", "/api/agent/tunnels"), 2);
}

TEST(Operations, TunnelRecordsRoundTripThroughTheService) {
  SimService svc(false);
  sim::Tunnel t;
  t.userId = svc.userId;
  t.record.Name = "bedrock";
  t.record.Protocol = "udp";
  t.record.LocalPort = 19132;
  t.record.RemotePort = 41234;
  t.record.ControlMode = "lease_v1";
  t.record.Preset = api::GamePreset{"gp1", "minecraft-bedrock"};
  t.record.ExtraPorts = {api::ExtraPort{"ep1", 19133, "udp", 41235}};
  std::string id = svc.state->addTunnel(t);
  auto c = svc.client();
  auto got = c->GetTunnel(id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Preset->Slug, "minecraft-bedrock");
  EXPECT_EQ(got->ExtraPorts.at(0).RemotePort.value, 41235);
  EXPECT_EQ(got->ConfigEpoch, 1);
  EXPECT_FALSE(got->IsLive);

  // Leased: the endpoint hands out the lease's token to the holder only.
  auto ep = c->GetTunnelEndpoint(id);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ControlToken, "");
  auto lease = c->AcquireRuntimeLease(id);
  ASSERT_TRUE(lease);
  ep = c->GetTunnelEndpoint(id);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ControlToken, lease->ControlToken);
  EXPECT_EQ(ep->RuntimeGeneration.value, lease->Generation);
  EXPECT_EQ(ep->ControlHost, "127.0.0.2");
  auto live = c->GetTunnel(id);
  EXPECT_TRUE(live->IsLive);
  EXPECT_EQ(live->Runtime.Generation, 1);

  auto renewed = c->RenewRuntimeLease(lease->LeaseID, lease->Generation);
  ASSERT_TRUE(renewed) << renewed.error().message();
  auto stale = c->RenewRuntimeLease(lease->LeaseID, lease->Generation + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(api::asAPIError(stale.error())->ErrorCode, "stale_lease_generation");
  ASSERT_TRUE(c->ReleaseRuntimeLease(lease->LeaseID, lease->Generation));
  auto reqs = svc.state->requests();
  EXPECT_EQ(Json::parse(reqs.back().body), Json::parse(R"({"generation":1,"reason":"client_stop"})"));
}

TEST(Operations, DeviceLoginSentinels) {
  SimService svc(false);
  auto anon = api::Client::New(svc.primaryUrl(), "", "", svc.options());
  auto code = anon->RequestDeviceCode("dev-new", "new-laptop", "Linux amd64", "0.3.0");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->VerificationURI, svc.primaryUrl() + "/device");

  auto poll = anon->PollDeviceToken(code->DeviceCode);
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().is(api::kErrAuthorizationPending));
  EXPECT_EQ(poll.error().message(), "authorization_pending");
  svc.state->slowDownDeviceCode(code->UserCode);
  EXPECT_TRUE(anon->PollDeviceToken(code->DeviceCode).error().is(api::kErrSlowDown));

  ASSERT_TRUE(svc.state->approveDeviceCode(code->UserCode, svc.userId));
  auto auth = anon->PollDeviceToken(code->DeviceCode);
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ(auth->UserID, svc.userId);
  EXPECT_FALSE(auth->Token.empty());
  EXPECT_EQ(auth->Policy.MaxActiveDevices, 1);
  // A used code is gone.
  EXPECT_TRUE(anon->PollDeviceToken(code->DeviceCode).error().is(api::kErrExpiredToken));

  auto denied = anon->RequestDeviceCode("dev-x", "x", "Linux amd64", "0.3.0");
  ASSERT_TRUE(svc.state->denyDeviceCode(denied->UserCode));
  EXPECT_TRUE(anon->PollDeviceToken(denied->DeviceCode).error().is(api::kErrAccessDenied));

  // Other errors stay as they are.
  sim::Fault f;
  f.pathPrefix = "/api/agent/device/token";
  f.status = 400;
  f.body = R"({"error":"invalid_grant"})";
  svc.state->addFault(f);
  auto other = anon->PollDeviceToken("whatever");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid_grant");
  EXPECT_NE(api::asAPIError(other.error()), nullptr);
}

TEST(Operations, PasswordLoginDeviceSwitch) {
  SimService svc(false);  // "dev-0001" is the active device of a single-device plan
  auto anon = api::Client::New(svc.primaryUrl(), "", "", svc.options());
  api::AuthRequest req{"ada@example.test", "correct horse", "dev-0002", "desk", "Linux amd64", "0.3.0", false};
  auto first = anon->Auth(req);
  ASSERT_FALSE(first);
  const api::APIError* e = api::asAPIError(first.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode, "device_switch_confirmation_required");
  EXPECT_TRUE(e->RequiresConfirmation);
  ASSERT_TRUE(e->ActiveDevice);
  EXPECT_EQ(e->ActiveDevice->DeviceName, "ada-laptop");
  EXPECT_EQ(e->DevicePolicy.PlanName, "FREE");

  req.ConfirmDeviceSwitch = true;
  auto second = anon->Auth(req);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Email, "ada@example.test");
  auto bodies = svc.state->requests();
  EXPECT_EQ(Json::parse(bodies[0].body).count("confirm_device_switch"), 0u);
  EXPECT_EQ(Json::parse(bodies[1].body)["confirm_device_switch"], true);

  // The previous device learns at its next heartbeat that it was switched off.
  auto hb = svc.client()->Heartbeat(svc.deviceId, {});
  ASSERT_FALSE(hb);
  EXPECT_EQ(api::asAPIError(hb.error())->ErrorCode, "device_inactive");
}

TEST(Operations, HeartbeatAndRemoteCommands) {
  SimService svc(false);
  std::string id = svc.addTunnel("hb");
  auto c = svc.client();
  c->SetPlatform("Linux amd64");
  auto hb = c->Heartbeat(svc.deviceId, {id});
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(hb->TunnelEpochs.at(id), 1);
  EXPECT_EQ(hb->TunnelStatuses.at(id), "active");
  EXPECT_TRUE(hb->TunnelEpochsComplete);
  auto sent = Json::parse(svc.state->requests().back().body);
  EXPECT_EQ(sent, Json::parse(R"({"device_id":"dev-0001","active_tunnels":[")" + id + R"("],"platform":"Linux amd64"})"));
  ASSERT_TRUE(svc.state->updateTunnel(id, [](api::Tunnel& t) { t.LocalPort = 25566; }));
  EXPECT_EQ(c->Heartbeat(svc.deviceId, {})->TunnelEpochs.at(id), 2);
  EXPECT_EQ(Json::parse(svc.state->requests().back().body)["active_tunnels"], Json::array());

  // Remote control: disabled until consent, then a queued command is delivered until acknowledged.
  auto poll = c->PollRemoteCommand();
  ASSERT_TRUE(poll.Err);
  EXPECT_EQ(api::asAPIError(*poll.Err)->ErrorCode, "remote_control_disabled");
  EXPECT_EQ(poll.Delay, 30s);
  auto status = c->SetRemoteConsent(true);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->Enabled);
  EXPECT_TRUE(status->Available);
  EXPECT_EQ(status->Capabilities.size(), 4u);

  std::string cmd = svc.state->queueRemoteCommand(svc.deviceId, "stop", id, Json{{"expected_lease_id", "l1"}});
  for (int i = 0; i < 2; ++i) {
    poll = c->PollRemoteCommand();
    ASSERT_FALSE(poll.Err) << poll.Err->message();
    ASSERT_TRUE(poll.Command);
    EXPECT_EQ(poll.Command->ID, cmd);
    EXPECT_EQ(poll.Command->Payload["expected_lease_id"], "l1");
    EXPECT_EQ(poll.Delay, 4s);
    EXPECT_GT(poll.ServerTime, api::SysTime{});
  }
  auto running = c->AckRemoteCommand(cmd, "running", Json::object());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Status, "running");
  EXPECT_FALSE(c->PollRemoteCommand().Command);
  auto done = c->AckRemoteCommand(cmd, "failed", Json{{"code", "stale_lease_generation"}, {"detail", "changed"}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "failed");
  ASSERT_TRUE(done->Error_);
  EXPECT_EQ(done->Error_->Code, "stale_lease_generation");
}

TEST(Operations, RemotePollDelays) {
  for (auto [ms, want] : {std::pair<std::int64_t, std::chrono::milliseconds>{1000, 4s}, {60000, 4s}, {3000, 3s},
                          {30000, 30s}, {2999, 4s}, {0, 4s}}) {
    EXPECT_EQ(api::remotePollDelay(ms), want) << ms;
  }
  SimService svc(false);
  svc.state->updateSettings([](sim::Settings& s) { s.pollAfterMs = 60000; });
  sim::Fault f;
  f.pathPrefix = "/api/agent/remote/commands/poll";
  f.status = 200;
  f.body = R"({"success":true,"command":null,"poll_after_ms":7000,"server_time":"not a time"})";
  svc.state->addFault(f);
  auto p = svc.client()->PollRemoteCommand();
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(p.Delay, 7s);
  EXPECT_EQ(p.ServerTime, api::SysTime{});
}

TEST(Operations, StatsAndVersion) {
  SimService svc(false);
  svc.addTunnel("a");
  api::Stats s;
  s.Bandwidth.UsedMB = 12.5;
  s.Bandwidth.Daily = {api::DailyBandwidth{"2026-12-14", 1, 2, 3, 0.5}};
  svc.state->setStats(svc.userId, s);
  auto got = svc.client()->GetStats();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Tunnels.Total.value, 1);
  EXPECT_EQ(got->Plan.Name, "FREE");
  EXPECT_DOUBLE_EQ(got->Bandwidth.UsedMB.value, 12.5);
  EXPECT_EQ(got->Bandwidth.Daily.at(0).TotalBytes.value, 3);
  EXPECT_EQ(svc.state->requests().back().target, "/api/agent/stats?days=1");

  svc.state->updateSettings([](sim::Settings& st) { st.cliVersion = "0.4.2"; });
  auto o = svc.options();
  auto v = api::CheckVersion(svc.primaryUrl(), "", o);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "0.4.2");
  auto last = svc.state->requests().back();
  EXPECT_EQ(last.headers.count("authorization"), 0u);
  EXPECT_EQ(last.headers.count("x-device-id"), 0u);
}

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  for (const Case& tc : {Case{"0.3.10", "0.3.9", true}, Case{"0.3.10", "v0.3.10", false}, Case{"v0.3.10", "0.3.10", false},
                         Case{"1.2.0", "1.2", true}, Case{"1.2", "1.2.0", false}, Case{"1.4.0-rc1", "1.4.0", false},
                         Case{"1.4.1-rc1", "1.4.0", true}, Case{"dev", "0.0.1", false}, Case{"0.0.1", "dev", true},
                         Case{" 2.0 ", "1.9.9", true}, Case{"", "0", false}}) {
    EXPECT_EQ(api::IsNewerVersion(tc.a, tc.b), tc.newer) << tc.a << " vs " << tc.b;
  }
  EXPECT_EQ(api::parseVersion("v0.3.10"), (std::vector<std::int64_t>{0, 3, 10}));
  EXPECT_EQ(api::parseVersion("1.4.0-rc1"), (std::vector<std::int64_t>{1, 4, 0}));
  EXPECT_EQ(api::parseVersion("dev"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(api::parseVersion(""), (std::vector<std::int64_t>{0}));
}

// A service answer that is no version is a failed check; no answer at all stays "".
TEST(Operations, CheckVersionRefusesWhatIsNoVersion) {
  SimService svc(false);
  auto o = svc.options();
  for (const std::string& v : std::vector<std::string>{"9.9.9\x1b[2J\x1b]0;x\x07", "1.0/../../x", std::string(200, '1')}) {
    svc.state->updateSettings([&](sim::Settings& st) { st.cliVersion = v; });
    auto got = api::CheckVersion(svc.primaryUrl(), "", o);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), "the service sent an invalid version");
  }
  svc.state->updateSettings([](sim::Settings& st) { st.cliVersion = ""; });
  auto got = api::CheckVersion(svc.primaryUrl(), "", o);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST(Escaping, PathAndQuery) {
  EXPECT_EQ(api::pathEscape("6fc2dc65-aa"), "6fc2dc65-aa");
  EXPECT_EQ(api::pathEscape("a/b?c;d,e f"), "a%2Fb%3Fc%3Bd%2Ce%20f");
  EXPECT_EQ(api::pathEscape("x$&+:=@y"), "x$&+:=@y");
  EXPECT_EQ(api::queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace vdft
