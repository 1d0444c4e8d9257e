// The request engine against the simulated service over loopback: fail-over, the endpoint
// state file, failure classification, token refresh and the headers sent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/time_text.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "support/api_sim.hpp"
#include "support/loopback_faults.hpp"

using namespace std::chrono_literals;

namespace vdft {
namespace {

using test::SimService;

sim::Fault delayFault(std::string server, std::string method, std::string path, std::chrono::milliseconds d) {
  sim::Fault f;
  f.server = std::move(server);
  f.method = std::move(method);
  f.pathPrefix = std::move(path);
  f.kind = sim::FaultKind::Delay;
  f.delay = d;
  return f;
}

sim::Fault statusFault(std::string server, std::string path, int status, std::string body,
                       std::string contentType = "application/json") {
  sim::Fault f;
  f.server = std::move(server);
  f.pathPrefix = std::move(path);
  f.kind = sim::FaultKind::Status;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

Json readState(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Json();
  return Json::parse(*text);
}

void writeState(const std::string& path, const std::string& primary, api::SysTime until) {
  ASSERT_TRUE(mkdirAll(dirName(path), 0700));
  Json j{{"primary", primary}, {"active", "secondary"}, {"until", api::formatRFC3339Nano(until)}};
  ASSERT_TRUE(writeFile(path, j.dump(), 0600));
}

TEST(ApiFailover, RefusedPrimaryFailsOverAndIsRemembered) {
  SimService svc;
  std::string dead = test::refusedUrl();
  auto c = svc.client(dead, svc.secondaryUrl());

  auto ws = c->ListWorkspaces();
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->CurrentWorkspace, "personal");
  EXPECT_TRUE(svc.logs.contains("[api] failover primary→secondary GET /api/agent/workspaces (dial: "));
  EXPECT_TRUE(svc.logs.contains("connection refused)")) << testing::PrintToString(svc.logs.lines());
  EXPECT_TRUE(svc.logs.contains("[api] endpoint switched primary → secondary (" + api::hostOf(svc.secondaryUrl()) + ")"));

  // The outage is on disk: primary, "secondary", until about a minute from now.
  Json rec = readState(svc.statePath());
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["primary"], dead);
  EXPECT_EQ(rec["active"], "secondary");
  auto until = api::parseRFC3339(rec["until"].get<std::string>());
  ASSERT_TRUE(until);
  EXPECT_GT(*until - std::chrono::system_clock::now(), 50s);
  EXPECT_LE(*until - std::chrono::system_clock::now(), 60s);

  // The next call goes straight to the secondary: no second fail-over.
  svc.logs.clear();
  ASSERT_TRUE(c->ListWorkspaces());
  EXPECT_TRUE(svc.logs.lines().empty());
  EXPECT_EQ(svc.count("secondary", "GET", "/api/agent/workspaces"), 2);

  // A new process honours the record.
  auto fresh = svc.client(dead, svc.secondaryUrl());
  ASSERT_TRUE(fresh->ListWorkspaces());
  EXPECT_TRUE(svc.logs.lines().empty());
  EXPECT_EQ(svc.count("secondary", "GET", "/api/agent/workspaces"), 3);
}

TEST(ApiFailover, NewClientSkipsRecordedPrimaryUntilItRecovers) {
  SimService svc;
  auto now = std::chrono::system_clock::now();
  auto clockNow = std::make_shared<std::atomic<api::SysTime::rep>>(now.time_since_epoch().count());
  auto opts = [&] {
    auto o = svc.options();
    o.clock = [clockNow] { return api::SysTime(api::SysTime::duration(clockNow->load())); };
    return o;
  };
  writeState(svc.statePath(), svc.primaryUrl(), now + 5min);
  auto c = api::Client::New(svc.primaryUrl(), svc.secondaryUrl(), svc.token, opts());
  ASSERT_TRUE(c->GetStats());
  EXPECT_EQ(svc.count("primary", "", "/api/"), 0);
  EXPECT_EQ(svc.count("secondary", "GET", "/api/agent/stats"), 1);
  EXPECT_TRUE(svc.logs.lines().empty());  // restored as active secondary: no switch to log

  // Once the recorded time has passed the primary is tried again; its success clears the record.
  clockNow->store((now + 5min + 1s).time_since_epoch().count());
  ASSERT_TRUE(c->GetStats());
  EXPECT_EQ(svc.count("primary", "GET", "/api/agent/stats"), 1);
  EXPECT_FALSE(fileExists(svc.statePath()));
  EXPECT_TRUE(svc.logs.contains("[api] endpoint switched secondary → primary"));
}

TEST(ApiFailover, StaleFarOrForeignRecordsAreIgnored) {
  struct Case {
    const char* name;
    bool foreign;
    std::chrono::seconds offset;
  };
  for (const Case& tc : {Case{"past", false, -1s}, Case{"beyond ten minutes", false, 601s},
                         Case{"other primary", true, 120s}}) {
    SCOPED_TRACE(tc.name);
    SimService svc;
    writeState(svc.statePath(), tc.foreign ? std::string("https://elsewhere.example.test") : svc.primaryUrl(),
               std::chrono::system_clock::now() + tc.offset);
    auto c = svc.client();
    ASSERT_TRUE(c->GetStats());
    EXPECT_EQ(svc.count("primary", "GET", "/api/agent/stats"), 1);
    EXPECT_EQ(svc.count("secondary", "", "/"), 0);
  }
}

TEST(ApiFailover, LeasePostTimingOutIsNotReplayed) {
  SimService svc;
  std::string id = svc.addTunnel("survival");
  svc.state->addFault(delayFault("primary", "POST", "/api/agent/runtime/", 3s));
  auto c = svc.client();
  auto lease = c->AcquireRuntimeLease(id);
  ASSERT_FALSE(lease);
  std::string path = "/api/agent/runtime/tunnels/" + id + "/lease";
  EXPECT_EQ(lease.error().message(), "request failed: POST " + path + ": timeout after 300ms");
  EXPECT_TRUE(svc.logs.contains("[api] POST " + path + " failed on primary (timeout after 300ms) — not safe to replay elsewhere"));
  EXPECT_EQ(svc.count("secondary", "", "/"), 0);
}

TEST(ApiFailover, LeasePostRefusedAtConnectFailsOver) {
  SimService svc;
  std::string id = svc.addTunnel("survival");
  auto c = svc.client(test::refusedUrl(), svc.secondaryUrl());
  auto lease = c->AcquireRuntimeLease(id);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_EQ(lease->Generation, 1);
  EXPECT_FALSE(lease->ControlToken.empty());
  EXPECT_EQ(svc.count("secondary", "POST", "/api/agent/runtime/tunnels/"), 1);
}

TEST(ApiFailover, GetTimingOutFailsOver) {
  SimService svc;
  std::string id = svc.addTunnel("creative");
  svc.state->addFault(delayFault("primary", "GET", "/api/agent/tunnel/", 3s));
  auto c = svc.client();
  auto t = c->GetTunnel(id);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Name, "creative");
  EXPECT_TRUE(svc.logs.contains("[api] failover primary→secondary GET /api/agent/tunnel/" + id +
                                "?device_id=dev-0001 (timeout after 300ms)"));
}

TEST(ApiFailover, BothEndpointsDownNamesBothFailures) {
  SimService svc;
  std::string deadA = test::refusedUrl(), deadB = test::refusedUrl();
  auto c = svc.client(deadA, deadB);
  auto r = c->ListWorkspaces();
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg.rfind("request failed: GET /api/agent/workspaces: dial: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" (fallback: dial: "), std::string::npos) << msg;
  EXPECT_EQ(msg.back(), ')');
  EXPECT_TRUE(r.error().is(api::kCodeRequestFailed));

  // Both failing with an HTML status page: the second's status and body, then the first's failure.
  svc.state->addFault(statusFault("", "/api/agent/stats", 502, "<html>bad gateway</html>", "text/html"));
  auto s = svc.client()->GetStats();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "HTTP 502: <html>bad gateway</html> (fallback: HTTP 502)");
}

TEST(ApiFailover, IdenticalEndpointsMeanNoSecondary) {
  SimService svc(false);
  std::string dead = test::refusedUrl();
  auto c2 = svc.client(dead, dead);
  EXPECT_FALSE(c2->router().HasSecondary());
  auto r = c2->ListWorkspaces();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("(fallback:"), std::string::npos);
  EXPECT_TRUE(svc.logs.lines().empty());
  EXPECT_FALSE(fileExists(svc.statePath()));
}

TEST(ApiErrors, ServiceUnavailableBodies) {
  SimService svc(false);
  auto c = svc.client();
  svc.state->addFault(statusFault("", "/api/agent/stats", 503, R"({"error":"maintenance window","error_code":"maintenance"})"));
  auto r = c->GetStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "maintenance window");
  const api::APIError* e = api::asAPIError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 503);
  EXPECT_EQ(e->ErrorCode, "maintenance");

  svc.state->clearFaults();
  svc.state->addFault(statusFault("", "/api/agent/stats", 503, "<html><body>down</body></html>", "text/html"));
  r = c->GetStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 503: <html><body>down</body></html>");
  EXPECT_EQ(api::asAPIError(r.error()), nullptr);

  // An ordinary error status is not an endpoint failure: no fail-over, the body's error.
  svc.state->clearFaults();
  auto t = c->GetTunnel("no-such-tunnel");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "tunnel not found");
  EXPECT_EQ(api::asAPIError(t.error())->StatusCode, 404);
  // 501 is not an infrastructure status and has no JSON error here.
  svc.state->addFault(statusFault("", "/api/agent/stats", 501, "nope", "text/plain"));
  EXPECT_EQ(c->GetStats().error().message(), "HTTP 501: nope");
}

TEST(ApiErrors, HtmlOnPrimaryFailsOverToSecondary) {
  SimService svc;
  svc.state->addFault(statusFault("primary", "/api/agent/stats", 503, "<html>down</html>", "text/html"));
  auto c = svc.client();
  auto r = c->GetStats();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(svc.logs.contains("[api] failover primary→secondary GET /api/agent/stats?days=1 (HTTP 503)"));
}

TEST(ApiAuth, ExpiredTokenRefreshesOnceAndRepeats) {
  SimService svc(false);
  auto c = svc.client();
  std::vector<std::pair<std::string, std::string>> seen;
  c->SetOnTokenRefresh([&](const std::string& t, const std::string& r) -> Status {
    seen.emplace_back(t, r);
    return {};
  });
  svc.state->expireAccessTokens(svc.userId);
  auto r = c->GetStats();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(svc.count("", "POST", "/api/agent/refresh"), 1);
  EXPECT_EQ(svc.count("", "GET", "/api/agent/stats"), 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, c->Token());
  EXPECT_NE(c->Token(), svc.token);
  EXPECT_EQ(seen[0].second, c->RefreshToken());
  EXPECT_NE(c->RefreshToken(), svc.refreshToken);  // the simulator rotates refresh tokens

  // A service that keeps answering 401: one refresh, one repeat, then the unauthorized message.
  svc.state->clearRequests();
  svc.state->addFault(statusFault("", "/api/agent/stats", 401, R"({"error":"token expired"})"));
  r = c->GetStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unauthorized - run 'vdft login' to re-authenticate");
  EXPECT_TRUE(r.error().is(api::kCodeUnauthorized));
  EXPECT_EQ(svc.count("", "POST", "/api/agent/refresh"), 1);
  EXPECT_EQ(svc.count("", "GET", "/api/agent/stats"), 2);
}

TEST(ApiAuth, RefreshWithoutTokenFails) {
  SimService svc(false);
  auto c = svc.client();
  svc.state->addFault(statusFault("", "/api/agent/refresh", 200, R"({"token":"","refresh_token":"rt_new"})"));
  auto s = c->Refresh();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "refresh returned empty token");
  EXPECT_EQ(c->Token(), svc.token);

  svc.state->expireAccessTokens(svc.userId);
  auto r = c->GetStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unauthorized - run 'vdft login' to re-authenticate");
  // Without a refresh token no refresh is attempted at all.
  svc.state->clearRequests();
  c->SetRefreshToken("");
  EXPECT_FALSE(c->GetStats());
  EXPECT_EQ(svc.count("", "POST", "/api/agent/refresh"), 0);
}


TEST(ApiAuth, ConcurrentUnauthorizedRequestsShareOneRefresh) {
  SimService svc(false);
  auto c = svc.client();
  svc.state->expireAccessTokens(svc.userId);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (c->GetStats()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Refresh tokens rotate: a second refresh with the old one would have been refused.
  EXPECT_EQ(svc.count("", "POST", "/api/agent/refresh"), 1);
}

// A credentials file shared by several clients, as separate processes share one.
class SharedFile {
 public:
  SharedFile(std::string token, std::string refresh) : tokens_{std::move(token), std::move(refresh)} {}
  // Wires `c` to the file: refreshes are written back, stored tokens read, the lock recorded.
  void attach(api::Client& c) {
    c.SetOnTokenRefresh([this](const std::string& t, const std::string& r) -> Status {
      std::lock_guard lock(mu_);
      if (!locked_) ++writesUnlocked;
      tokens_ = {t, r};
      return {};
    });
    c.SetTokenStore(api::TokenStore{
        .load = [this]() -> std::optional<api::StoredTokens> {
          std::function<void()> hook;
          api::StoredTokens read;
          {
            std::lock_guard lock(mu_);
            hook = std::exchange(afterLoad, nullptr);
            read = tokens_;
          }
          if (hook) hook();
          return read;
        },
        .lock = [this]() -> std::shared_ptr<void> {
          std::lock_guard lock(mu_);
          locked_ = true;
          return std::shared_ptr<void>(nullptr, [this](void*) {
            std::lock_guard l(mu_);
            locked_ = false;
          });
        },
        .tryLock = {},
    });
  }
  api::StoredTokens tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  void set(api::StoredTokens t) {
    std::lock_guard lock(mu_);
    tokens_ = std::move(t);
  }
  // Runs once, right after the next read of the file.
  std::function<void()> afterLoad;
  int writesUnlocked = 0;

 private:
  std::mutex mu_;
  api::StoredTokens tokens_;
  bool locked_ = false;
};

TEST(ApiAuth, TokensRefreshedByAnotherProcessAreTakenInsteadOfSpendingOurs) {
  struct Case {
    const char* name;
    bool ownRefreshToken;
  };
  for (const Case& tc : {Case{"with a spent refresh token", true}, Case{"without a refresh token", false}}) {
    SCOPED_TRACE(tc.name);
    SimService svc(false);
    SharedFile file(svc.token, svc.refreshToken);
    auto front = svc.client(), daemon = svc.client();
    file.attach(*front);
    file.attach(*daemon);
    if (!tc.ownRefreshToken) daemon->SetRefreshToken("");

    // The front end meets the expired token first and refreshes; the service rotates the
    // refresh token, so the one the daemon holds is spent.
    svc.state->expireAccessTokens(svc.userId);
    ASSERT_TRUE(front->GetStats());
    EXPECT_EQ(file.tokens().token, front->Token());
    EXPECT_EQ(file.writesUnlocked, 0);  // written while holding the shared lock

    svc.state->clearRequests();
    auto r = daemon->GetStats();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(svc.count("", "POST", "/api/agent/refresh"), 0);
    EXPECT_EQ(daemon->Token(), front->Token());
    EXPECT_EQ(daemon->RefreshToken(), front->RefreshToken());
  }
}

TEST(ApiAuth, LoserOfARefreshRaceTakesTheWinnersTokens) {
  SimService svc(false);
  SharedFile file(svc.token, svc.refreshToken);
  auto loser = svc.client();
  file.attach(*loser);
  // Between the loser's look at the file and its refresh, a process that does not take the
  // lock spends the same refresh token and stores what it got.
  file.afterLoad = [&] {
    auto winner = svc.client();
    ASSERT_TRUE(winner->Refresh());
    file.set({winner->Token(), winner->RefreshToken()});
  };
  svc.state->expireAccessTokens(svc.userId);
  svc.state->clearRequests();
  auto r = loser->GetStats();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(loser->Token(), file.tokens().token);
  // The winner's refresh and the loser's refused one; the file still holds the winner's pair.
  EXPECT_EQ(svc.count("", "POST", "/api/agent/refresh"), 2);
  EXPECT_EQ(file.tokens().refreshToken, loser->RefreshToken());

  // An explicit refresh starts from the stored refresh token, not the spent one in memory.
  auto other = svc.client();
  other->SetRefreshToken(file.tokens().refreshToken);
  ASSERT_TRUE(other->Refresh());
  file.set({other->Token(), other->RefreshToken()});
  loser->SetRefreshToken(svc.refreshToken);  // long spent
  auto st = loser->Refresh();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(loser->Token(), other->Token());
  EXPECT_EQ(file.tokens().token, loser->Token());
  EXPECT_TRUE(loser->GetStats());
}

// A refresh whose save fails fails its request as unauthorized; the new pair stays in memory
// (the stored pair is spent) and serves the next request. The save is tried once more
// before the request fails (one that fails for a moment costs nothing), before the next
// request, and when the client goes away: the last chance to keep the only live pair.
TEST(ApiAuth, RefreshCallbackErrorFailsTheRequest) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "with a token store" : "without a token store");
    SimService svc(false);
    SharedFile file(svc.token, svc.refreshToken);
    int saves = 0, failures = 0;
    std::optional<api::StoredTokens> written;
    auto c = svc.client();
    if (shared) file.attach(*c);
    c->SetOnTokenRefresh([&](const std::string& t, const std::string& r) -> Status {
      ++saves;
      if (failures > 0) {
        --failures;
        return fail("disk full");
      }
      written = api::StoredTokens{t, r};
      if (shared) file.set(*written);
      return {};
    });

    // Failing for a moment: the second try saves and the request goes on.
    failures = 1;
    svc.state->expireAccessTokens(svc.userId);
    ASSERT_TRUE(c->GetStats());
    EXPECT_EQ(saves, 2);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->token, c->Token());

    // Failing for longer: the request fails, the pair serves on in memory.
    failures = 3;
    saves = 0;
    written.reset();
    svc.state->expireAccessTokens(svc.userId);
    auto r = c->GetStats();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unauthorized - run 'vdft login' to re-authenticate");
    EXPECT_EQ(saves, 2);
    EXPECT_FALSE(written);
    ASSERT_TRUE(c->GetStats());  // tried (and failed) a third time first
    EXPECT_EQ(saves, 3);

    // Saving works again only as the client goes away: it saves then.
    const api::StoredTokens live{c->Token(), c->RefreshToken()};
    EXPECT_NE(live.refreshToken, svc.refreshToken);
    c.reset();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, live);
  }
}

TEST(ApiTransport, CertificateThatDoesNotVerify) {
  test::TempDir dir;
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  ASSERT_TRUE(sim::writeSelfSignedCert(cert, key));
  auto state = std::make_shared<sim::SimState>();
  sim::ApiServer tls(state, sim::ApiServerOptions{.name = "tls", .certFile = cert, .keyFile = key});
  ASSERT_TRUE(tls.start());
  api::ClientOptions o;
  o.statePath = "";
  auto v = api::CheckVersion(tls.baseUrl(), "", o);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind("request failed: GET /api/versions: tls: tls: failed to verify certificate: ", 0), 0u)
      << v.error().message();
}

TEST(ApiTransport, NameResolution) {
  SimService svc(false);
  auto opts = svc.options();
  opts.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "api.sim.invalid") return std::vector<std::string>{"127.0.0.1"};
    return fail("lookup " + host + ": no such host");
  };
  int port = svc.primary->port();
  auto good = api::Client::New(fmt::format("http://api.sim.invalid:{}", port), "", svc.token, opts);
  auto ok = good->GetStats();
  ASSERT_TRUE(ok) << ok.error().message();

  auto bad = api::Client::New(fmt::format("http://nowhere.sim.invalid:{}", port),
                              fmt::format("http://api.sim.invalid:{}", port), svc.token, opts);
  ASSERT_TRUE(bad->GetStats());
  EXPECT_TRUE(svc.logs.contains("[api] failover primary→secondary GET /api/agent/stats?days=1 (dns: lookup "
                                "nowhere.sim.invalid: no such host)"));
}

TEST(ApiTransport, HeadersAndInitError) {
  SimService svc(false);
  std::string id = svc.addTunnel("headers");
  auto c = svc.client();
  c->SetWorkspaceID("personal");
  ASSERT_TRUE(c->ListWorkspaces());
  ASSERT_TRUE(c->GetTunnel(id));
  auto reqs = svc.state->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + svc.token);
    EXPECT_EQ(r.headers.at("x-device-id"), "dev-0001");
    EXPECT_EQ(r.headers.count("accept"), 0u);
  }
  EXPECT_EQ(reqs[0].headers.count("x-workspace-id"), 0u);  // the catalogue is asked without one
  EXPECT_EQ(reqs[1].headers.at("x-workspace-id"), "personal");
  EXPECT_EQ(reqs[1].target, "/api/agent/tunnel/" + id + "?device_id=dev-0001");

  c->SetInitError(Error("resolve workspace: boom"));
  auto r = c->GetTunnel(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resolve workspace: boom");
  EXPECT_EQ(svc.state->requests().size(), 2u);  // nothing sent
}

TEST(ApiTransport, LongBodyIsCutAtEightMiB) {
  SimService svc(false);
  std::string big = "\"" + std::string(9u << 20, 'x') + "\"";
  svc.state->addFault(statusFault("", "/api/versions", 200, big));
  auto c = svc.client();
  c->SetRequestTimeout(10s);
  auto r = c->Do("GET", "/api/versions", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), api::kMaxResponseBody);
}

// A POST that may not be repeated (a lease, a remote command's answer) reaches the service
// at most once: it goes out on a connection of its own, which the transport never re-sends
// on. Every other request keeps reusing connections.
TEST(ApiTransport, APostThatMayNotBeRepeatedIsNeverSentTwice) {
  test::DroppingServer server;
  api::ClientOptions o;
  o.statePath = "";
  auto c = api::Client::New(server.url(), "", "tok", o);
  ASSERT_TRUE(c->Do("GET", "/api/agent/stats?days=1", std::nullopt));
  const std::string lease = "/api/agent/runtime/tunnels/t1/lease";
  auto r = c->Do("POST", lease, Json::object());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(c->Do("GET", "/api/agent/stats?days=1", std::nullopt));
  int posts = 0;
  for (const auto& s : server.seen()) posts += s.method == "POST" && s.path == lease;
  EXPECT_EQ(posts, 1);
  // The two GETs shared a connection; only the POST had one of its own.
  EXPECT_EQ(server.connections(), 2);
}

// A connection that cannot be set up in time is named by its address, as a refused one is,
// without the request's whole URL (the message names method and path already). The listener's
// accept queue is full, so the system drops the connection attempt: it times out, however
// slow the machine.
TEST(ApiTransport, ADialTimeoutNamesTheAddress) {
  test::FullListener full;
  ASSERT_TRUE(full.ready());
  api::ClientOptions o;
  o.statePath = "";
  o.timing.transport.connect = 200ms;
  o.timing.transport.tlsHandshake = 200ms;
  o.timing.requestTimeout = 10s;
  auto c = api::Client::New("http://" + full.address(), "", "tok", o);
  auto r = c->Do("GET", "/api/agent/stats?days=1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "request failed: GET /api/agent/stats?days=1: dial: dial tcp " + full.address() + ": i/o timeout");
}

}  // namespace
}  // namespace vdft
