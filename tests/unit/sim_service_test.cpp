// The simulator as later tests use it: relay-node authorisation, the admin HTTP interface,
// refusing connections and stopping while a delayed request is pending.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "sim/relay_node.hpp"
#include "sim/sim_relay_auth.hpp"
#include "support/tunnel_fixtures.hpp"
#include "support/api_sim.hpp"

using namespace std::chrono_literals;

namespace vdft {
namespace {

using test::SimService;

Json call(api::Client& c, const std::string& method, const std::string& path, const Json& body = Json::object()) {
  std::optional<OrderedJson> payload;
  if (method != "GET") payload = OrderedJson::parse(body.dump());
  auto r = c.Do(method, path, payload);
  EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
  return r ? Json::parse(*r) : Json();
}

TEST(SimRelayAuth, ControlTokensAndLeases) {
  SimService svc(false);
  std::string plain = svc.addTunnel("plain");
  sim::Tunnel leasedT;
  leasedT.userId = svc.userId;
  leasedT.record.Name = "leased";
  leasedT.record.ControlMode = "lease_v1";
  std::string leased = svc.state->addTunnel(leasedT);

  auto plainRec = svc.state->tunnel(plain)->record;
  auto ok = svc.state->authorizeControl(plain, plainRec.ControlToken);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->userId, svc.userId);
  EXPECT_EQ(ok->tunnel.Name, "plain");
  EXPECT_TRUE(ok->leaseId.empty());
  EXPECT_FALSE(svc.state->authorizeControl(plain, "wrong"));
  EXPECT_FALSE(svc.state->authorizeControl(plain, ""));
  EXPECT_FALSE(svc.state->authorizeControl("nope", plainRec.ControlToken));

  // A leased tunnel accepts only the current lease's token.
  EXPECT_FALSE(svc.state->authorizeControl(leased, svc.state->tunnel(leased)->record.ControlToken));
  auto c = svc.client();
  auto first = c->AcquireRuntimeLease(leased);
  ASSERT_TRUE(first);
  auto auth = svc.state->authorizeControl(leased, first->ControlToken);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->leaseId, first->LeaseID);
  EXPECT_EQ(auth->generation, 1);
  EXPECT_EQ(auth->deviceId, svc.deviceId);

  // Taken over by a newer acquisition: the old lease and its token are dead.
  auto second = c->AcquireRuntimeLease(leased);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Generation, 2);
  EXPECT_FALSE(svc.state->authorizeControl(leased, first->ControlToken));
  auto renewOld = c->RenewRuntimeLease(first->LeaseID, first->Generation);
  ASSERT_FALSE(renewOld);
  EXPECT_EQ(api::asAPIError(renewOld.error())->ErrorCode, "lease_superseded");

  // The relay node's validator answers the same way.
  auto validate = sim::relayValidator(svc.state);
  EXPECT_FALSE(validate(leased, first->ControlToken));
  auto accepted = validate(leased, second->ControlToken);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->tunnelId, leased);
  EXPECT_EQ(accepted->protocol, "tcp");

  ASSERT_TRUE(svc.state->expireLease(second->LeaseID));
  EXPECT_FALSE(svc.state->authorizeControl(leased, second->ControlToken));
  auto renewExpired = c->RenewRuntimeLease(second->LeaseID, second->Generation);
  ASSERT_FALSE(renewExpired);
  EXPECT_EQ(api::asAPIError(renewExpired.error())->ErrorCode, "lease_expired");

  // Fault hooks: a lease superseded without a new acquisition; hellos refused a given number
  // of times whatever their token; renewals that move the generation on.
  auto third = c->AcquireRuntimeLease(leased);
  ASSERT_TRUE(third);
  ASSERT_TRUE(svc.state->refuseControl(leased, 2));
  EXPECT_FALSE(validate(leased, third->ControlToken));
  EXPECT_FALSE(validate(leased, third->ControlToken));
  EXPECT_TRUE(validate(leased, third->ControlToken));
  svc.state->updateSettings([](sim::Settings& s) { s.renewBumpsGeneration = true; });
  auto bumped = c->RenewRuntimeLease(third->LeaseID, third->Generation);
  ASSERT_TRUE(bumped);
  EXPECT_EQ(bumped->Generation, third->Generation + 1);
  EXPECT_FALSE(c->RenewRuntimeLease(third->LeaseID, third->Generation));
  ASSERT_TRUE(svc.state->supersedeLease(third->LeaseID));
  EXPECT_FALSE(validate(leased, third->ControlToken));
  auto renewSuperseded = c->RenewRuntimeLease(third->LeaseID, bumped->Generation);
  ASSERT_FALSE(renewSuperseded);
  EXPECT_EQ(api::asAPIError(renewSuperseded.error())->ErrorCode, "lease_superseded");
  EXPECT_FALSE(svc.state->supersedeLease("lease-unknown"));
  EXPECT_FALSE(svc.state->refuseControl("tunnel-unknown", 1));
}

TEST(SimAdmin, StateChangesOverHttp) {
  SimService svc(false);
  auto admin = api::Client::New(svc.primaryUrl(), "", "", svc.options());

  Json acct = call(*admin, "POST", "/_admin/accounts",
                   {{"email", "bo@example.test"}, {"password", "pw"}, {"current_workspace", "team-1"},
                    {"workspaces", {{{"key", "personal"}, {"type", "personal"}}, {{"key", "team-1"}, {"name", "Crew"}}}}});
  std::string user = acct["user_id"];
  Json login = call(*admin, "POST", "/_admin/login", {{"user_id", user}, {"device_id", "dev-bo"}});
  Json added = call(*admin, "POST", "/_admin/tunnels",
                    {{"user_id", user}, {"workspace", "team-1"},
                     {"tunnel", {{"name", "smp"}, {"local_port", "25565"}, {"remote_port", 31001}}}});
  std::string id = added["id"];

  auto bo = api::Client::New(svc.primaryUrl(), "", login["token"], svc.options());
  bo->SetDeviceID("dev-bo");
  bo->SetWorkspaceID("team-1");
  auto list = bo->ListTunnels();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Tunnels.size(), 1u);
  EXPECT_EQ(list->Tunnels[0].LocalPort.value, 25565);
  bo->SetWorkspaceID("personal");
  EXPECT_TRUE(bo->ListTunnels()->Tunnels.empty());
  bo->SetWorkspaceID("team-1");

  call(*admin, "POST", "/_admin/tunnels/" + id + "/move", {{"node_host", "127.0.0.3"}});
  call(*admin, "POST", "/_admin/tunnels/" + id, {{"status", "disabled"}});
  auto ep = bo->GetTunnelEndpoint(id);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ControlHost, "127.0.0.3");
  EXPECT_EQ(ep->Status, "disabled");
  EXPECT_EQ(ep->ConfigEpoch, 3);

  // A bad field value is refused with a message naming it.
  auto bad = admin->Do("POST", "/_admin/tunnels/" + id, OrderedJson{{"local_port", 80.5}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("local_port"), std::string::npos);

  ASSERT_TRUE(bo->SetRemoteConsent(true));
  Json queued = call(*admin, "POST", "/_admin/remote-commands",
                     {{"device_id", "dev-bo"}, {"action", "restart"}, {"tunnel_id", id}, {"expires_in_ms", 60000}});
  auto poll = bo->PollRemoteCommand();
  ASSERT_TRUE(poll.Command);
  EXPECT_EQ(poll.Command->ID, queued["id"]);
  EXPECT_FALSE(poll.Command->ExpiresAt.empty());
  ASSERT_TRUE(bo->AckRemoteCommand(poll.Command->ID, "succeeded", Json{{"started", 1}}));
  Json seen = call(*admin, "GET", "/_admin/remote-commands/" + std::string(queued["id"]));
  EXPECT_EQ(seen["command"]["status"], "succeeded");
  EXPECT_EQ(seen["acks"][0]["result"]["started"], 1);

  // Faults through the admin interface, and the request log.
  call(*admin, "POST", "/_admin/faults",
       {{"path", "/api/agent/stats"}, {"status", 503}, {"body", "<html>x</html>"}, {"html", true}, {"times", 1}});
  auto stats = bo->GetStats();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "HTTP 503: <html>x</html>");
  EXPECT_TRUE(bo->GetStats());
  Json log = call(*admin, "GET", "/_admin/requests");
  EXPECT_EQ(log["requests"].back()["target"], "/api/agent/stats?days=1");
  EXPECT_EQ(log["requests"].back()["headers"]["x-workspace-id"], "team-1");

  Json state = call(*admin, "GET", "/_admin/state");
  EXPECT_EQ(state["tunnels"].size(), 1u);
}

TEST(SimAdmin, FreezesARegisteredRelayNode) {
  SimService svc(false);
  sim::RelayOptions o;
  o.address = testing::nextLoopbackAddress();
  sim::RelayNode node(o);
  ASSERT_TRUE(node.start());
  svc.state->registerRelay(o.address, [&](bool frozen) { node.freeze(frozen); });
  auto admin = api::Client::New(svc.primaryUrl(), "", "", svc.options());
  call(*admin, "POST", "/_admin/relays/" + o.address + "/freeze");
  EXPECT_TRUE(node.frozen());
  call(*admin, "POST", "/_admin/relays/" + o.address + "/freeze", {{"frozen", false}});
  EXPECT_FALSE(node.frozen());
  auto unknown = admin->Do("POST", "/_admin/relays/127.9.9.9/freeze", OrderedJson::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("relay not found"), std::string::npos) << unknown.error().message();
  node.stop();
}

TEST(SimServer, RefusingAndResuming) {
  SimService svc;
  int port = svc.secondary->port();
  auto admin = api::Client::New(svc.primaryUrl(), "", "", svc.options());
  call(*admin, "POST", "/_admin/servers/secondary/refuse", {{"refuse", true}});
  EXPECT_TRUE(svc.secondary->refusing());
  auto viaSecondary = svc.client(svc.secondaryUrl(), "");
  auto r = viaSecondary->GetStats();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("dial: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"),
            std::string::npos)
      << r.error().message();

  // The server can even be told to refuse through its own admin interface.
  auto self = api::Client::New(svc.primaryUrl(), "", "", svc.options());
  call(*self, "POST", "/_admin/faults", {{"kind", "refuse"}, {"server", "primary"}});
  EXPECT_TRUE(svc.primary->refusing());
  ASSERT_TRUE(svc.state->setServerRefusing("primary", false));
  ASSERT_TRUE(svc.state->setServerRefusing("secondary", false));
  EXPECT_EQ(svc.secondary->port(), port);
  EXPECT_TRUE(viaSecondary->GetStats());
  EXPECT_TRUE(svc.client(svc.primaryUrl(), "")->GetStats());
}

TEST(SimServer, StopInterruptsInjectedDelay) {
  auto svc = std::make_unique<SimService>(false);
  sim::Fault f;
  f.pathPrefix = "/api/agent/stats";
  f.kind = sim::FaultKind::Delay;
  f.delay = 30s;
  svc->state->addFault(f);
  auto c = svc->client();
  std::thread caller([&] { (void)c->GetStats(); });
  std::this_thread::sleep_for(100ms);  // let the request reach the delay
  auto start = std::chrono::steady_clock::now();
  svc->primary->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  caller.join();
}

}  // namespace
}  // namespace vdft
