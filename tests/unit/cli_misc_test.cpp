// The small preference commands: target, notify, remote, service and completion.
#include <gtest/gtest.h>

#include <atomic>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "autostart/autostart.hpp"
#include "base/file.hpp"
#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "cli/style.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "config/settings.hpp"
#include "support/api_sim.hpp"
#include "support/config_env.hpp"

namespace vdft::cli {
namespace {

const std::string kDash = "\xe2\x80\x94";

class CliMiscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerCommands();
    setOutput(&out_);
    setColorEnabled(false);
    setUpdateCheckHook([] {});
    setTermWidthOverride(100);
    // The desktop channel finds a silent stand-in instead of a real notifier.
    ASSERT_TRUE(writeFile(bin_.path() + "/notify-send", "#!/bin/sh\nexit 0\n", 0755));
  }
  void TearDown() override {
    setOutput(nullptr);
    setUpdateCheckHook(nullptr);
    setTermWidthOverride(0);
    config::SetDevMode(false);
    autostart::setBackendFactory(nullptr);
  }
  std::pair<std::string, std::string> run(const Args& args) {
    out_.str("");
    Status st = Execute(args);
    return {out_.str(), st ? std::string() : st.error().message()};
  }
  // Signs in as the simulator's account (the API address comes from VDFT_API_BASE).
  void signIn(test::SimService& sim) {
    config::SetDevMode(true);
    api_ = std::make_unique<test::ScopedEnv>("VDFT_API_BASE", sim.primaryUrl());
    config::Credentials c;
    c.Token = sim.token;
    c.RefreshToken = sim.refreshToken;
    c.UserID = sim.userId;
    c.Username = "ada";
    c.Email = "ada@example.test";
    c.DeviceID = sim.deviceId;
    ASSERT_TRUE(config::Save(c));
  }

  test::TempHome home_;
  test::TempDir bin_;
  test::ScopedEnv path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
  test::ScopedEnv container_{"VDFT_CONTAINER", std::nullopt};
  test::ScopedEnv secondary_{"VDFT_API_BASE_SECONDARY", std::nullopt};
  std::unique_ptr<test::ScopedEnv> api_;
  std::ostringstream out_;
};

TEST_F(CliMiscTest, TargetSetListUnset) {
  auto [out, err] = run({"target"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "No persistent local targets configured.\nSet one with: vdft target set <tunnel> <hostname-or-private-ip>\n");

  test::SimService sim(false);
  signIn(sim);
  std::string mc = sim.addTunnel("Minecraft");
  std::string web = sim.addTunnel("web-api", 8080);
  std::string zed = sim.addTunnel("Zed", 9000);

  std::tie(out, err) = run({"target", "set", "minecraft", " minecraft "});
  ASSERT_EQ(err, "");
  EXPECT_EQ(out, "Saved target for Minecraft: minecraft\nIf it is running, apply the change with 'vdft connect " +
                     mc.substr(0, 8) + " --detach'.\n");
  EXPECT_EQ(config::LocalTarget(config::LoadSettings(), mc), "minecraft");

  // The word is trimmed and lower-cased; row 2 of the list is the second tunnel.
  std::tie(out, err) = run({"target", " SET ", "2", "10.0.0.7"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(config::LocalTarget(config::LoadSettings(), web), "10.0.0.7");
  ASSERT_TRUE(config::SetLocalTarget(zed, "zed.internal"));
  ASSERT_TRUE(config::SetLocalTarget("ffffffff-gone", "old-host"));

  std::tie(out, err) = run({"target", "ls"});
  ASSERT_EQ(err, "");
  // By display name in lower case; a tunnel the service no longer lists shows its ID.
  EXPECT_EQ(out, "ffffffff-gone             old-host\n"
                 "Minecraft                 minecraft\n"
                 "web-api                   10.0.0.7\n"
                 "Zed                       zed.internal\n");

  std::tie(out, err) = run({"target", "rm", "WEB-API"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(out, "Removed saved target for web-api.\nIf it is running, apply the change with 'vdft connect " +
                     web.substr(0, 8) + " --detach'.\n");
  EXPECT_EQ(config::LocalTarget(config::LoadSettings(), web), "");
}

// The short ID in the hint is cut by characters, not bytes: what it names is the ID's prefix
// as text, and it never ends inside a character.
TEST_F(CliMiscTest, TargetHintCutsTheIDToEightCharacters) {
  test::SimService sim(false);
  signIn(sim);
  sim::Tunnel t;
  t.userId = sim.userId;
  t.record.ID = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-abcdef-0001";  // three 3-byte characters first
  t.record.Name = "Wide";
  t.record.LocalPort = 25565;
  t.record.RemotePort = 30565;
  sim.state->addTunnel(t);
  auto [out, err] = run({"target", "set", "wide", "minecraft"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(out, "Saved target for Wide: minecraft\nIf it is running, apply the change with 'vdft connect "
                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-abcd --detach'.\n");
}

TEST_F(CliMiscTest, TargetErrors) {
  test::SimService sim(false);
  signIn(sim);
  sim.addTunnel("web");
  sim.addTunnel("WEB", 8080);
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"target", "set", "web"}, "usage: vdft target set <tunnel> <hostname-or-private-ip>"},
      {{"target", "set", "a", "b", "c"}, "usage: vdft target set <tunnel> <hostname-or-private-ip>"},
      {{"target", "rm", "2", "extra"}, "usage: vdft target unset <tunnel>"},
      {{"target", "unset"}, "usage: vdft target unset <tunnel>"},
      {{"target", "set", "web", "db"}, "tunnel selector \"web\" is ambiguous; use a longer ID prefix or exact name"},
      {{"target", "set", "nope", "db"}, "no tunnel matches \"nope\" (see 'vdft tunnels')"},
      {{"target", "remove", "nope"}, "no tunnel matches \"nope\" (see 'vdft tunnels')"},
      {{"target", "Frob"}, "unknown target subcommand: frob (try list, set, unset)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args).second, c.err) << c.args[1];
  // Blank or refused hosts fail before the tunnel is looked up.
  std::string blank = run({"target", "set", "nope", "   "}).second;
  EXPECT_FALSE(blank.empty());
  EXPECT_EQ(blank.find("no tunnel matches"), std::string::npos) << blank;
  std::string metadata = run({"target", "set", "nope", "169.254.169.254"}).second;
  EXPECT_FALSE(metadata.empty());
  EXPECT_EQ(metadata.find("no tunnel matches"), std::string::npos) << metadata;
  EXPECT_TRUE(config::LoadSettings().LocalTargets.empty());
}

TEST_F(CliMiscTest, TargetNeedsSignInToResolve) {
  EXPECT_EQ(run({"target", "set", "web", "db"}).second, "not logged in - run 'vdft login' first");
}

TEST_F(CliMiscTest, NotifyShowAndTest) {
  auto [out, err] = run({"notify"});
  ASSERT_EQ(err, "");
  EXPECT_NE(out.find("Notifications"), std::string::npos);
  EXPECT_NE(out.find("desktop  on\n"), std::string::npos) << out;
  EXPECT_NE(out.find("webhook  " + kDash + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Test with vdft notify test\n"), std::string::npos) << out;

  httplib::Server hook;
  std::atomic<int> status{404};
  hook.Post("/h", [&](const httplib::Request&, httplib::Response& res) { res.status = status.load(); });
  int port = hook.bind_to_any_port("127.0.0.1");
  std::thread t([&] { hook.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/h";
  ASSERT_TRUE(config::SetSetting("notify", "off"));
  ASSERT_TRUE(config::SetSetting("notify-webhook", url));

  std::tie(out, err) = run({"notify"});
  EXPECT_NE(out.find("desktop  off\n"), std::string::npos) << out;
  EXPECT_NE(out.find("webhook  " + url + "\n"), std::string::npos) << out;

  // A refusing webhook is a failed test: shown with a cross, and the command fails. With a
  // desktop, the test balloon shows although tunnel events will not show one.
  test::ScopedEnv display("DISPLAY", ":0");
  const std::string off = "desktop notification sent (desktop notifications are off for tunnel events)";
  std::tie(out, err) = run({"notify", "test"});
  EXPECT_EQ(err, "test notification failed: " + off + "; webhook failed: HTTP 404");
  EXPECT_NE(out.find("Sending test notification\xe2\x80\xa6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\xe2\x9c\x97 " + off + "; webhook failed: HTTP 404\n"), std::string::npos) << out;

  status = 204;
  ASSERT_TRUE(config::SetSetting("notify", "on"));
  std::tie(out, err) = run({"notify", "test"});
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("\xe2\x9c\x93 desktop notification sent; webhook delivered\n"), std::string::npos) << out;

  // A desktop helper that fails, or none at all, is a failure too.
  ASSERT_TRUE(writeFile(bin_.path() + "/notify-send", "#!/bin/sh\nexit 1\n", 0755));
  std::tie(out, err) = run({"notify", "test"});
  EXPECT_EQ(err, "test notification failed: desktop notification failed: notify-send: exit status 1; webhook delivered");

  // A headless server that turned desktop notifications off and uses the webhook only: the
  // test reports what is on, and succeeds when that worked.
  test::ScopedEnv noDisplay("DISPLAY", std::nullopt), noWayland("WAYLAND_DISPLAY", std::nullopt);
  ASSERT_TRUE(config::SetSetting("notify", "off"));
  std::tie(out, err) = run({"notify", "test"});
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("\xe2\x9c\x93 desktop notifications are off; webhook delivered\n"), std::string::npos) << out;
  hook.stop();
  t.join();
}

TEST_F(CliMiscTest, RemoteStatusAndDisable) {
  EXPECT_EQ(run({"remote", "frob"}).second, "unknown remote subcommand: frob (try enable, disable, status)");
  EXPECT_EQ(run({"remote"}).second, "not logged in - run 'vdft login' first");

  test::SimService sim(false);
  signIn(sim);
  auto [out, err] = run({"remote"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(out, "Remote control is disabled on this device.\n");
  std::tie(out, err) = run({"remote", "disable"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(out, "Remote control is disabled on this device.\n");
  EXPECT_EQ(sim.count("", "PUT", "/api/agent/remote/consent"), 1);

  sim::Plan plan;  // the account's plan, now without remote control
  plan.remoteControlAvailable = false;
  plan.remoteControlCode = "plan_upgrade_required";
  sim.state->addPlan(plan);
  std::tie(out, err) = run({"remote", "status"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(out, "Remote control is not available for this account yet.\n");
}

// A backend whose answers the test sets.
struct FakeBackend : autostart::Backend {
  Status installResult, uninstallResult;
  autostart::State state;
  int installs = 0, uninstalls = 0;
  bool leftInPlace = false;  // what a failed install says it left
  Status install(bool* left) override {
    ++installs;
    if (!installResult && left != nullptr) *left = leftInPlace;
    return installResult;
  }
  Status uninstall() override {
    ++uninstalls;
    return uninstallResult;
  }
  autostart::State status() override { return state; }
};

TEST_F(CliMiscTest, ServiceCommand) {
  auto fake = std::make_shared<FakeBackend>();
  struct Forward : autostart::Backend {
    std::shared_ptr<FakeBackend> f;
    Status install(bool* left) override { return f->install(left); }
    Status uninstall() override { return f->uninstall(); }
    autostart::State status() override { return f->status(); }
  };
  autostart::setBackendFactory([fake] {
    auto b = std::make_unique<Forward>();
    b->f = fake;
    return b;
  });

  fake->state = {.installed = false, .running = false, .description = "systemd user unit 'veldrift.service' not installed"};
  auto [out, err] = run({"service"});
  ASSERT_EQ(err, "");
  EXPECT_NE(out.find("\xe2\x97\x8b Autostart disabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("systemd user unit 'veldrift.service' not installed\n"), std::string::npos);
  EXPECT_NE(out.find("boot tunnels: none set " + kDash + " use 'vdft connect --save' or 'vdft config set boot-all on'\n"),
            std::string::npos)
      << out;

  fake->state = {.installed = true, .running = true, .description = "up"};
  ASSERT_TRUE(config::SetSetting("boot-tunnels", "web, 2"));
  std::tie(out, err) = run({"service", "install"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(fake->installs, 1);
  EXPECT_TRUE(config::LoadSettings().AutoStart);
  EXPECT_NE(out.find("\xe2\x9c\x93 Autostart enabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The daemon starts now, restarts after failures, and starts again on boot/login.\n"),
            std::string::npos);
  EXPECT_NE(out.find("\xe2\x97\x8f Autostart enabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("boot tunnels: [web 2]\n"), std::string::npos) << out;

  fake->state = {.installed = true, .running = false};
  ASSERT_TRUE(config::SetSetting("boot-all", "on"));
  std::tie(out, err) = run({"service", "status"});
  EXPECT_NE(out.find("\xe2\x97\x8f Autostart enabled \xc2\xb7 daemon offline\n"), std::string::npos) << out;
  EXPECT_NE(out.find("boot tunnels: all enabled tunnels\n"), std::string::npos) << out;

  std::tie(out, err) = run({"service", "off"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(fake->uninstalls, 1);
  EXPECT_FALSE(config::LoadSettings().AutoStart);
  EXPECT_NE(out.find("Autostart disabled\n"), std::string::npos);

  // Where the system gives no boot start, enabling does not promise it and status says why.
  fake->state = {.installed = true, .running = true, .description = "up", .bootStart = false,
                 .bootNote = "boot start: off, the daemon starts at login only; run 'x' to start it at boot"};
  std::tie(out, err) = run({"service", "enable"});
  ASSERT_EQ(err, "");
  EXPECT_NE(out.find("The daemon starts now, restarts after failures, and starts again at login.\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("on boot/login"), std::string::npos) << out;
  EXPECT_NE(out.find("boot start: off, the daemon starts at login only; run 'x' to start it at boot\n"), std::string::npos)
      << out;
  fake->state = {.installed = true, .running = true, .description = "up", .bootStart = true,
                 .bootNote = "boot start: on (lingering is enabled for tom)"};
  std::tie(out, err) = run({"service"});
  EXPECT_NE(out.find("boot start: on (lingering is enabled for tom)\n"), std::string::npos) << out;

  // A failed enable leaves auto_start as what the attempt says it left in place, whatever
  // the status (which cannot see a unit without a user bus) would say.
  fake->installResult = fail("systemctl enable failed: no bus");
  fake->state = {.installed = false, .running = false, .description = "no bus"};
  fake->leftInPlace = true;
  ASSERT_TRUE(config::LoadSettings().AutoStart);
  EXPECT_EQ(run({"service", "on"}).second, "could not enable autostart: systemctl enable failed: no bus");
  EXPECT_TRUE(config::LoadSettings().AutoStart);
  fake->leftInPlace = false;
  fake->state = {.installed = true, .running = true, .description = "up"};
  EXPECT_EQ(run({"service", "on"}).second, "could not enable autostart: systemctl enable failed: no bus");
  EXPECT_FALSE(config::LoadSettings().AutoStart);
  fake->uninstallResult = fail("schtasks delete failed: denied");
  EXPECT_EQ(run({"service", "uninstall"}).second, "could not disable autostart: schtasks delete failed: denied");
  EXPECT_EQ(run({"service", "On"}).second, "unknown service subcommand: On (try enable, disable, status)");

  test::ScopedEnv container("VDFT_CONTAINER", "1");
  EXPECT_EQ(run({"service", "enable"}).second,
            "service management is unavailable in a container; use a Docker restart policy such as 'restart: "
            "unless-stopped'");
  EXPECT_EQ(fake->installs, 4);
}

TEST_F(CliMiscTest, CompletionScripts) {
  const std::string noShell = "specify a shell: bash, zsh, fish, or powershell";
  EXPECT_EQ(run({"completion"}).second, noShell);
  EXPECT_EQ(run({"completion", "tcsh"}).second, noShell);

  auto [ps, err] = run({"completion", "PWSH"});
  ASSERT_EQ(err, "");
  EXPECT_TRUE(ps.starts_with("# vdft PowerShell completion\n")) << ps;
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName vdft"), std::string::npos);
  EXPECT_NE(ps.find("'completion', 'config', 'connect'"), std::string::npos) << ps;
  EXPECT_NE(ps.find("'help'"), std::string::npos);

  auto [fish, err2] = run({"completion", "fish"});
  ASSERT_EQ(err2, "");
  EXPECT_TRUE(fish.starts_with("# vdft fish completion\n"));
  // Registration order, summaries without single quotes, no help/version lines; then the
  // line of the settings keys.
  std::size_t lines = 0;
  for (char c : fish) lines += c == '\n';
  EXPECT_EQ(lines, commands().size() + 2);
  const Command& first = commands().front();
  std::string summary = commandSummary(first);
  std::erase(summary, '\'');
  EXPECT_NE(fish.find("complete -c vdft -n '__fish_use_subcommand' -a '" + first.Name + "' -d '" + summary + "'\n"),
            std::string::npos)
      << fish;
  EXPECT_EQ(fish.find("-a 'version'"), std::string::npos);
}

}  // namespace
}  // namespace vdft::cli
