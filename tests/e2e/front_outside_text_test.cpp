// Text from the service reaches the terminal as text: a workspace member's tunnel name that
// would retitle and wipe the terminal, a name whose byte cuts fall inside characters, and a
// service error carrying escape sequences — driving the built vdft and its daemon against
// vdft-sim, the way a user meets them.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/front_env.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_check.hpp"

namespace vdft::test {
namespace {

using namespace std::chrono_literals;

const std::string R = "\xEF\xBF\xBD";  // what a control or a broken byte becomes
const std::string kEvil = "Evil\x1b]0;PWNED\x07\x1b[2J";
// Seven three-byte characters and two four-byte ones (29 bytes): the 24-byte label cut and
// the 12-byte row cut both fall inside a character.
const std::string kWide = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90"
                          "\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE";

std::string scenario(int webPort) {
  return fmt::format(R"({{
  "plans": [{{"id": "plan_pro", "name": "PRO", "tunnel_limit": 25, "single_active_device": false}}],
  "accounts": [{{
    "email": "demo@veldrift.test", "username": "demo", "password": "demo-password", "plan": "plan_pro",
    "demo": true,
    "tunnels": [
      {{"name": "Web", "protocol": "tcp", "local_port": {}, "remote_port": 28191}},
      {{"name": {}, "protocol": "tcp", "local_port": {}, "remote_port": 28192}},
      {{"name": {}, "protocol": "tcp", "local_port": {}, "remote_port": 28193}}
    ]
  }}]
}})",
                     webPort, nlohmann::json(kEvil).dump(), webPort, nlohmann::json(kWide).dump(), webPort);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class FrontOutsideText : public ::testing::Test {
 protected:
  void SetUp() override {
    web = std::make_unique<WebServer>("hello");
    sim = std::make_unique<SimProcess>(scenario(web->port()));
    ASSERT_TRUE(sim->ok());
    for (const auto& id : sim->ready()["accounts"][0]["tunnels"]) ids.push_back(id.get<std::string>());
    ASSERT_EQ(ids.size(), 3u);
    RunResult r = run({"login", "--legacy"}, "demo@veldrift.test\ndemo-password\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override { run({"daemon", "stop"}); }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runVdft(args, home.path(), sim->api(), input, 40s);
  }

  TempDir home;
  std::unique_ptr<WebServer> web;
  std::unique_ptr<SimProcess> sim;
  std::vector<std::string> ids;
};

TEST_F(FrontOutsideText, HostileAndWideNamesInEveryViewAndExactInJson) {
  const std::string shownEvil = "Evil" + R + "]0;PWNED" + R + R + "[2J";
  const std::string wide21 = kWide.substr(0, 21);  // the seven three-byte characters

  // The selection list stays whole, the hostile name in its place as text.
  RunResult r = run({"connect", "-d"}, "2 3\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(inertOnTerminal(r.out));
  EXPECT_TRUE(contains(r.out, fmt::format("  [1]  Web  (TCP, :{} → :28191)", web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("  [2]  {}  (TCP, :{} → :28192)", shownEvil, web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("  [3]  {}  (TCP, :{} → :28193)", wide21, web->port()))) << r.out;
  // The started sessions carry the daemon's labels: the wide one cut whole at 24 bytes.
  EXPECT_TRUE(contains(r.out, fmt::format("  ✓ {}  TCP  {} → 28192", shownEvil, web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("  ✓ {}  TCP  {} → 28193", wide21, web->port()))) << r.out;
  EXPECT_TRUE(contains(r.out, "2 session(s) running in background.")) << r.out;

  r = run({"tunnels"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inertOnTerminal(r.out));
  EXPECT_TRUE(contains(r.out, "  1   Web ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  2   Evil" + R + "]0;P… ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  3   " + kWide.substr(0, 9) + "… ")) << r.out;  // 11 bytes: three whole characters
  EXPECT_TRUE(contains(r.out, "3 tunnel(s)")) << r.out;

  r = run({"ps"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inertOnTerminal(r.out));
  EXPECT_TRUE(contains(r.out, ids[1].substr(0, 8) + " Evil" + R + "]0;… ")) << r.out;
  EXPECT_TRUE(contains(r.out, ids[2].substr(0, 8) + " " + kWide.substr(0, 9) + "… ")) << r.out;
  EXPECT_TRUE(contains(r.out, "2 session(s) · ")) << r.out;

  // The session's own log lines name it by its label.
  r = run({"logs", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inertOnTerminal(r.out));
  EXPECT_TRUE(contains(r.out, "[" + shownEvil + " TCP] ")) << r.out;

  // Scripts get the exact text, and the label as the daemon cut it: whole characters only.
  r = run({"ps", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ps = nlohmann::json::parse(r.out);
  ASSERT_EQ(ps["sessions"].size(), 2u) << r.out;
  std::vector<std::string> names;
  for (const auto& s : ps["sessions"]) names.push_back(s["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kEvil, wide21}));
  r = run({"tunnels", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, R"("name": "Evil\u001b]0;PWNED\u0007\u001b[2J")")) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["tunnels"][2]["name"], kWide);
}

TEST_F(FrontOutsideText, ErrorsQuotingTheServiceAreTextOnStandardError) {
  // The service refuses the listing with a message of its own.
  Json fault = {{"method", "GET"},
                {"path", "/api/agent/tunnels"},
                {"status", 400},
                {"body", nlohmann::json{{"error", "bad\x1b]0;PWNED\x07\x1b[2J\r\nsecond line"}}.dump()}};
  ASSERT_FALSE(sim->admin("POST", "/faults", fault).is_null());
  RunResult r = run({"tunnels"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bad" + R + "]0;PWNED" + R + R + "[2J\nsecond line\n");

  // A word of the command line is echoed the same way.
  r = run({"\x1b[2Jx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unknown command: " + R + "[2Jx\nRun 'vdft help' for usage.\n");
}

}  // namespace
}  // namespace vdft::test
