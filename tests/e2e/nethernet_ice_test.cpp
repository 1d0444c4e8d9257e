// A Bedrock NetherNet tunnel end to end with real ICE agents (libnice): a player agent posts
// its offer to the tunnel's public TCP port on a simulated relay node, runs its connectivity
// checks against the tunnel's public UDP port, and exchanges data with a server agent that
// answers behind a small HTTP server standing in for the Bedrock Dedicated Server. The built
// daemon carries it all through its NetherNet adapter.
//
// The relay's public address must not be loopback (the adapter refuses to advertise one), so
// the test runs in a network namespace of its own where 10.99.0.1 sits on the namespace's
// loopback device: nothing leaves the namespace.
#include <gtest/gtest.h>

#include <sched.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "base/strings.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "sim/relay_node.hpp"
#include "sim/sim_relay_auth.hpp"
#include "support/daemon_fakes.hpp"
#include "support/daemon_process.hpp"
#include "support/tunnel_fixtures.hpp"

#if VDFT_HAVE_NICE
#include <nice/agent.h>
#endif

namespace vdft {
namespace {

using namespace std::chrono_literals;
using vdft::testing::eventually;

constexpr const char* kRelayIp = "10.99.0.1";
constexpr int kPublicPort = 40001;
constexpr const char* kPresetId = "d93e3e08-7d17-4ad5-9ac8-c9986e306e44";

using test::slurp;

// Moves this thread (and so every thread and child it starts later) into a fresh network
// namespace with 10.99.0.1 on its loopback device. "" on success, else why it cannot.
std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  std::string ip = "ip";
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (::access(path, X_OK) == 0) {
      ip = path;
      break;
    }
  }
  for (std::string args : {" link set lo up", " addr add 10.99.0.1/32 dev lo"}) {
    std::string cmd = ip + args;
    if (std::system(cmd.c_str()) != 0) return "'" + cmd + "' failed";
  }
  return "";
}

#if VDFT_HAVE_NICE

// Lines of an SDP body without their line ends.
std::vector<std::string> sdpLines(const std::string& body) {
  std::vector<std::string> out;
  for (auto& l : split(body, "\n")) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// One libnice agent with one stream of one component, driven by its own main loop thread.
class IcePeer {
 public:
  IcePeer(bool controlling, const std::string& localIp) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    agent_ = nice_agent_new(ctx_, NICE_COMPATIBILITY_RFC5245);
    g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, NULL);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp")) g_object_set(agent_, "upnp", FALSE, NULL);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, localIp.c_str());
    nice_agent_add_local_address(agent_, &addr);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IcePeer::onGathered), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IcePeer::onState), this);
    stream_ = nice_agent_add_stream(agent_, 1);
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, &IcePeer::onReceive, this);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~IcePeer() {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, nullptr, nullptr);
    g_object_unref(agent_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // Gathers the host candidate and writes the SDP that describes this side.
  std::optional<std::string> describe() {
    if (!nice_agent_gather_candidates(agent_, stream_)) return std::nullopt;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 10s, [&] { return gathered_; })) return std::nullopt;
    }
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) return std::nullopt;
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    sdp += std::string("a=ice-ufrag:") + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
    g_free(ufrag);
    g_free(pwd);
    GSList* cands = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* it = cands; it != nullptr; it = it->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(it->data));
      std::string text = line;
      g_free(line);
      if (!text.starts_with("a=")) text = "a=" + text;
      sdp += text + "\r\n";
    }
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return sdp + "a=end-of-candidates\r\n";
  }

  // Takes the other side's credentials and candidates; false when the SDP has none.
  bool accept(const std::string& sdp) {
    std::string ufrag, pwd;
    GSList* cands = nullptr;
    for (const auto& l : sdpLines(sdp)) {
      if (l.starts_with("a=ice-ufrag:")) ufrag = l.substr(12);
      if (l.starts_with("a=ice-pwd:")) pwd = l.substr(10);
      if (l.starts_with("a=candidate:")) {
        if (NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, l.c_str())) {
          cands = g_slist_append(cands, c);
        }
      }
    }
    bool ok = !ufrag.empty() && !pwd.empty() && cands != nullptr &&
              nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str()) &&
              nice_agent_set_remote_candidates(agent_, stream_, 1, cands) > 0;
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return ok;
  }

  bool waitReady(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ready_; });
  }
  bool failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  void send(const std::string& data) { nice_agent_send(agent_, stream_, 1, static_cast<guint>(data.size()), data.data()); }
  // Sends `data` every 100 ms until `other` has received it (UDP may lose any one datagram).
  bool deliver(const std::string& data, IcePeer& other, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      send(data);
      if (other.waitFor(data, 100ms)) return true;
    }
    return false;
  }
  bool waitFor(const std::string& data, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(received_.begin(), received_.end(), data) != received_.end();
    });
  }

 private:
  static void onGathered(NiceAgent*, guint, gpointer self) {
    auto* p = static_cast<IcePeer*>(self);
    std::lock_guard lock(p->mu_);
    p->gathered_ = true;
    p->cv_.notify_all();
  }
  static void onState(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* p = static_cast<IcePeer*>(self);
    std::lock_guard lock(p->mu_);
    if (state == NICE_COMPONENT_STATE_READY) p->ready_ = true;
    if (state == NICE_COMPONENT_STATE_FAILED) p->failed_ = true;
    p->cv_.notify_all();
  }
  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* p = static_cast<IcePeer*>(self);
    std::lock_guard lock(p->mu_);
    p->received_.emplace_back(buf, len);
    p->cv_.notify_all();
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false, ready_ = false, failed_ = false;
  std::deque<std::string> received_;
};

// The stand-in Bedrock server: HTTP signaling on a loopback TCP port, media through its own
// ICE agent, which answers each join offer.
class IceServer {
 public:
  IceServer() {
    http_.Post(R"(/v1/join/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto peer = std::make_shared<IcePeer>(/*controlling=*/false, "127.0.0.1");
      auto answer = peer->describe();
      if (!answer || !peer->accept(req.body)) {
        res.status = 500;
        return;
      }
      {
        std::lock_guard lock(mu_);
        offer_ = req.body;
        peer_ = peer;
      }
      res.set_content(*answer, "application/sdp");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 500 && !http_.is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  ~IceServer() {
    http_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::shared_ptr<IcePeer> peer() {
    std::lock_guard lock(mu_);
    return peer_;
  }
  std::string offer() {
    std::lock_guard lock(mu_);
    return offer_;
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::shared_ptr<IcePeer> peer_;
  std::string offer_;
};

#endif  // VDFT_HAVE_NICE

class NetherNetIceTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VDFT_HAVE_NICE
    GTEST_SKIP() << "libnice (libnice-dev) was not found when this test was built";
#else
    ASSERT_FALSE(test::vdftBinary().empty()) << "VDFT_BIN is not set";
    if (std::string why = enterPrivateNetwork(); !why.empty()) {
      GTEST_SKIP() << "cannot create a private network namespace here: " << why;
    }
    // Everything below listens inside the namespace.
    world = std::make_unique<test::DaemonWorld>();
    world->signIn();
    env.emplace_back("VDFT_DEV", "1");
    env.emplace_back("VDFT_API_BASE", world->sim.primaryUrl());
    env.emplace_back("VDFT_API_BASE_SECONDARY", std::nullopt);
    sim::RelayOptions ro;
    ro.address = kRelayIp;
    ro.bindRequestedPort = true;
    ro.validate = sim::relayValidator(world->sim.state);
    relay = std::make_unique<sim::RelayNode>(ro);
    ASSERT_TRUE(relay->start());
#endif
  }
  void TearDown() override {
    if (daemonPid > 0) {
      ::kill(daemonPid, SIGKILL);
      test::waitChild(daemonPid, 5s);
    }
    if (relay) relay->stop();
  }

  std::string dir() const { return world->home.configDir(); }
  std::string errPath() const { return world->home.path() + "/daemon-stderr.txt"; }

  std::unique_ptr<test::DaemonWorld> world;
  std::deque<test::ScopedEnv> env;
  std::unique_ptr<sim::RelayNode> relay;
  pid_t daemonPid = -1;
};

TEST_F(NetherNetIceTest, PlayerAndServerAgentsConnectThroughTheTunnel) {
#if VDFT_HAVE_NICE
  IceServer bds;
  ASSERT_GT(bds.port(), 0);
  std::string id = world->addTunnel("Bedrock", bds.port(), [](api::Tunnel& t) {
    t.GamePresetID = kPresetId;
    t.Protocol = "both";
    t.RemotePort = kPublicPort;
    t.ConnectionHost = kRelayIp;
    t.ControlHost = kRelayIp;
  });

  daemonPid = test::spawnVdft({"daemon"}, errPath());
  ASSERT_GT(daemonPid, 0);
  ASSERT_TRUE(eventually([&] { return ipc::ping(dir()).has_value(); }, 10s)) << slurp(errPath());
  auto client = ipc::Client::dial(dir());
  ASSERT_TRUE(client);
  ipc::StartResult started;
  ASSERT_TRUE(client->doData("start", ipc::StartArgs{{id.substr(0, 8)}, false, ""}, started)) << slurp(errPath());
  ASSERT_EQ(started.started.size(), 1u) << slurp(errPath());
  EXPECT_EQ(started.started[0].mode, "nethernet");
  EXPECT_TRUE(started.started[0].experimental);
  // Both transports hold their public port on the relay.
  ASSERT_TRUE(eventually([&] {
    int open = 0;
    for (const auto& s : relay->sessions()) open += s.open && s.hello.tunnelId == id;
    return open == 2;
  }, 10s)) << slurp(errPath());

  IcePeer player(/*controlling=*/true, kRelayIp);
  auto offer = player.describe();
  ASSERT_TRUE(offer);
  httplib::Client signaling(kRelayIp, kPublicPort);
  signaling.set_connection_timeout(5s);
  signaling.set_read_timeout(10s);
  auto res = signaling.Post("/v1/join/e2e", *offer, "application/sdp");
  ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << slurp(errPath());
  ASSERT_EQ(res->status, 200) << res->body << "\n" << slurp(errPath());

  // Each side sees the other only through vdft: the player the relay's public address, the
  // server the adapter's bridge socket on loopback.
  const std::string publicCandidate = std::string(kRelayIp) + " " + std::to_string(kPublicPort) + " typ host";
  EXPECT_NE(res->body.find(publicCandidate), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("127.0.0.1"), std::string::npos) << res->body;
  EXPECT_EQ(bds.offer().find(kRelayIp), std::string::npos) << bds.offer();
  EXPECT_NE(bds.offer().find("127.0.0.1"), std::string::npos) << bds.offer();

  ASSERT_TRUE(player.accept(res->body)) << res->body;
  auto server = bds.peer();
  ASSERT_TRUE(server);
  ASSERT_TRUE(player.waitReady(20s)) << "player failed=" << player.failed() << "\n" << slurp(errPath());
  ASSERT_TRUE(server->waitReady(20s)) << "server failed=" << server->failed() << "\n" << slurp(errPath());

  EXPECT_TRUE(player.deliver("hello from the player", *server, 10s));
  EXPECT_TRUE(server->deliver("hello from the server", player, 10s));

  std::string log = slurp(errPath());
  EXPECT_NE(log.find("[NetherNet] Negotiation #1: authenticated UDP established"), std::string::npos) << log;
  EXPECT_NE(log.find("[NetherNet] HTTP POST endpoint=join"), std::string::npos) << log;

  // Shutting the daemon down stops the session and with it the adapter.
  ASSERT_EQ(::kill(daemonPid, SIGTERM), 0);
  EXPECT_EQ(test::waitChild(daemonPid, 15s), 0);
  daemonPid = -1;
  log = slurp(errPath());
  auto adapterStopped = log.find("[NetherNet] Experimental adapter stopped; sessions released");
  ASSERT_NE(adapterStopped, std::string::npos) << log;
  EXPECT_LT(adapterStopped, log.find("vdft daemon stopped")) << log;
#endif
}

}  // namespace
}  // namespace vdft
