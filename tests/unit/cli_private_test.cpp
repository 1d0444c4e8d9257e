#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/private_command.hpp"
#include "cli/private_output.hpp"
#include "private/availability.hpp"
#include "private/protocol.hpp"
#include "support/terminal_check.hpp"

namespace vdft::cli {
namespace {

TEST(CliPrivate, ArgumentErrorsComeBeforeAnyServiceContact) {
  struct Case {
    Args args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{}, "choose connect, disconnect, status or services"},
      {{"bogus"}, "unknown private command \"bogus\"; choose connect, disconnect, status, services or help"},
      {{"connect", "--workspace", "personal", "NET"}, "network UUID and --workspace are required"},
      {{"connect", "NET"}, "network UUID and --workspace are required"},
      {{"disconnect", "NET"}, "network UUID and --workspace are required"},
      {{"forget"}, "--workspace is required; forget clears local identity, not the remote device quota"},
      {{"test", "NET", "--workspace", "personal"}, "network UUID and --peer are required"},
      {{"status", "--nope"}, "flag provided but not defined: -nope"},
  };
  for (auto& c : cases) {
    auto s = runPrivateWith(c.args, PrivateTiming{});
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(CliPrivate, AvailabilityFollowsTheEmbeddedBundleAndTheExplicitFlag) {
  using privnet::BundleKind;
  struct Case {
    BundleKind kind;
    bool flag, available, development;
    bool mentionsFlag;  // the refusal tells a development build how to get the stand-in
  };
  for (const auto& c : std::vector<Case>{
           {BundleKind::release, false, true, false, false},
           {BundleKind::release, true, true, false, false},
           {BundleKind::development, false, false, false, true},
           {BundleKind::development, true, true, true, false},
           {BundleKind::none, false, false, false, false},
           {BundleKind::none, true, false, false, false},
       }) {
    auto a = privnet::privateAvailability(c.kind, c.flag);
    SCOPED_TRACE(static_cast<int>(c.kind) * 2 + c.flag);
    EXPECT_EQ(a.available, c.available);
    EXPECT_EQ(a.development, c.development);
    if (c.available) {
      EXPECT_EQ(a.why, "");
    } else {
      EXPECT_TRUE(a.why.starts_with("Private Networks is unavailable in this build of vdft: it carries no signed "
                                    "release of the private-network service; Private Networks is available in the "
                                    "signed Windows releases"))
          << a.why;
      EXPECT_EQ(a.why.find("--allow-development-build") != std::string::npos, c.mentionsFlag) << a.why;
    }
  }
  // A release built for another system is not offered here.
  const std::string windowsRelease =
      R"({"files":{},"signature":"c2ln","version":"0.3.10","schema":1,"os":"windows","arch":"amd64","sequence":7})";
  EXPECT_TRUE(privnet::releaseAvailability(windowsRelease, "windows").available);
  auto elsewhere = privnet::releaseAvailability(windowsRelease, "linux");
  EXPECT_FALSE(elsewhere.available);
  EXPECT_EQ(elsewhere.why,
            "Private Networks is unavailable on this system: the private-network service release in this build is for "
            "windows; Private Networks is available there");
  EXPECT_FALSE(privnet::releaseAvailability("{not json", "linux").available);

  EXPECT_EQ(privnet::bundleKindFromText("release"), BundleKind::release);
  EXPECT_EQ(privnet::bundleKindFromText("development"), BundleKind::development);
  EXPECT_EQ(privnet::bundleKindFromText(""), BundleKind::none);
  EXPECT_EQ(privnet::bundleKindFromText("Release"), BundleKind::none);
}

TEST(CliPrivate, FlagsStopAtTheFirstNonFlag) {
  auto f = parsePrivateFlags("connect", {"--workspace", "team-1", "-company", "--name=pc one", "rest", "--peer", "x"});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->workspace, "team-1");
  EXPECT_TRUE(f->company);
  EXPECT_EQ(f->name, "pc one");
  EXPECT_EQ(f->peer, "") << "arguments after the first non-flag are ignored";
  auto b = parsePrivateFlags("uninstall", {"--purge=false", "--allow-development-build", "--controller", "1000"});
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->purge);
  EXPECT_TRUE(b->allowDevelopment);
  EXPECT_EQ(b->controller, "1000");
  auto missing = parsePrivateFlags("connect", {"--workspace"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "flag needs an argument: -workspace");
}

TEST(CliPrivate, PendingApprovalCodes) {
  auto refusal = [](std::string code) {
    privnet::ResponseError re{code, "waiting"};
    return Error::wrap("authorize this device", Error(re.text(), code, re));
  };
  EXPECT_TRUE(pendingPrivateApproval(refusal("approval_required")));
  EXPECT_TRUE(pendingPrivateApproval(refusal("membership_pending")));
  EXPECT_FALSE(pendingPrivateApproval(refusal("not_registered")));
  EXPECT_FALSE(pendingPrivateApproval(Error("approval_required: plain text")));
}

TEST(CliPrivate, StatusListing) {
  privnet::Response r;
  EXPECT_EQ(privateStatusText(r), "Private Networks service is running.\nNo private networks are connected.\n");
  privnet::State a;
  a.networkId = "net-a";
  a.state = "connected";
  a.dnsConflicts = {"minecraft.net-a"};
  a.services = {{"svc-1", "native"}, {"svc-2", ""}, {"svc-3", "something_new"}};
  privnet::State b;
  b.networkId = "net-b";
  b.state = "error";
  b.error = "relay unreachable";
  r.states = {a, b};
  EXPECT_EQ(privateStatusText(r),
            "Private Networks service is running.\n"
            "- net-a: connected\n"
            "  DNS name conflict: minecraft.net-a. Rename one of the services in the dashboard; use its private IP in "
            "the meantime.\n"
            "  service svc-1: Private access ready\n"
            "  service svc-2: Applying sharing\n"
            "  service svc-3: Applying sharing\n"
            "- net-b: error (relay unreachable)\n");
}

TEST(CliPrivate, ServicesTable) {
  EXPECT_EQ(privateServicesText({}),
            "No shared services are available from this device. Share a service in the dashboard and grant this "
            "device access.\n");
  auto svc = [](std::string net, std::string name, std::string proto, int a, int b, bool local, std::string fwd) {
    privnet::SharedService s;
    s.networkName = net;
    s.name = name;
    s.deviceName = "pc";
    s.address = "100.64.0.2";
    s.protocol = proto;
    s.portStart = a;
    s.portEnd = b;
    s.local = local;
    s.forwarding = fwd;
    return s;
  };
  auto web = svc("home", "web", "tcp", 8000, 8010, false, "forwarding");
  web.dnsName = "web.home";
  std::string text = privateServicesText({svc("work", "ping", "icmp", 1, 2, true, "native"), web,
                                          svc("home", "game", "udp", 19132, 19132, false, "mystery")});
  EXPECT_EQ(text,
            "NETWORK  SERVICE  DEVICE            ADDRESS     PROTOCOL  PORT       STATUS\n"
            "home     game     pc                100.64.0.2  udp       19132      Applying sharing\n"
            "home     web      pc                web.home    tcp       8000-8010  Localhost sharing active\n"
            "work     ping     pc (this device)  100.64.0.2  icmp      —          Private access ready\n");
}

// The JSON dump of interfaces, diagnostics and test goes to a terminal as often as to a
// script: it decodes to exactly the service's text, and no byte of it is a control.
TEST(CliPrivate, JsonDumpDecodesExactlyAndDrivesNoTerminal) {
  privnet::Response r;
  r.ok = false;
  r.error = "adapter\x7f down\xC2\x80\xC2\x9B" "2J\x1b]0;x\x07 \xC2\xA0\xC3\xA9";
  r.interfaces = {R"({"name":"veth\u009b0","mtu":1420})"};
  const std::string text = privateResponseText(r);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(test::inertOnTerminal(text)) << text;
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["error"], r.error);
  EXPECT_EQ(doc["interfaces"][0]["name"], "veth\xC2\x9B" "0");
  // The same document as the service's encoder writes it, indented.
  EXPECT_EQ(doc, nlohmann::json::parse(privnet::encodeResponse(r)));
  EXPECT_NE(text.find("\"error\": \"adapter\\u007f down\\u0080\\u009b2J\\u001b]0;x\\u0007 \xC2\xA0\xC3\xA9\""),
            std::string::npos)
      << text;
}

TEST(CliPrivate, HelpText) {
  std::string help = privateHelpText();
  EXPECT_EQ(help.rfind("Connect this device to a Private Network.\n\n", 0), 0u);
  EXPECT_NE(help.find("\nAdvanced maintenance:\n  vdft private install\n"), std::string::npos);
  EXPECT_TRUE(runPrivateWith({"help"}, PrivateTiming{}).has_value());
}

}  // namespace
}  // namespace vdft::cli
