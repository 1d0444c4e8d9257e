#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "private/protocol.hpp"
#include "support/private_fake_service.hpp"
#include "support/temp_dir.hpp"

namespace vdft::privnet {
namespace {
using namespace std::chrono_literals;

using test::FakeService;

TEST(PrivateProtocol, CallSendsOneRequestLineAndDecodesTheResponse) {
  test::TempDir dir;
  std::string sock = joinPath(dir.path(), "svc.sock");
  Response ok;
  ok.schema = 1;
  ok.ok = true;
  ok.serviceVersion = "0.3.10";
  ok.nodeId = "node-1";
  State s;
  s.networkId = "net-1";
  s.state = "connected";
  s.revision = 18446744073709551615ull;
  s.latencyMs = 12.5;
  s.peers = {PeerState{"peer-a", "direct", "", 5, "up", ""}};
  s.test = ConnectionTest{"peer-a", 1, 2, true};
  ok.states = {s};
  SharedService shared;
  shared.id = "svc";
  shared.portStart = 25565;
  shared.portEnd = 25565;
  shared.forwarding = "native";
  ok.services = {shared};
  FakeService svc(sock, encodeResponse(ok) + "\n");
  Request req;
  req.schema = 7;
  req.operation = "connect";
  req.workspace = "personal";
  req.network = "net-1";
  auto got = Call(std::nullopt, sock, req);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(svc.request(), R"({"schema":1,"operation":"connect","workspace":"personal","network":"net-1"})" "\n");
  EXPECT_EQ(got->nodeId, "node-1");
  ASSERT_EQ(got->states.size(), 1u);
  EXPECT_EQ(got->states[0].revision, 18446744073709551615ull);
  EXPECT_EQ(got->states[0].latencyMs, 12.5);
  ASSERT_TRUE(got->states[0].test.has_value());
  EXPECT_TRUE(got->states[0].test->success);
  EXPECT_EQ(got->states[0].peers[0].nodeId, "peer-a");
  EXPECT_EQ(got->services[0].forwarding, "native");
}

TEST(PrivateProtocol, CallFailures) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  std::vector<Case> cases = {
      {"refusal with code", R"({"schema":1,"ok":false,"error":"waiting for approval","error_code":"approval_required"})",
       "approval_required: waiting for approval"},
      {"refusal without code", R"({"schema":1,"ok":false,"error":"no such network"})", "no such network"},
      {"other schema", R"({"schema":2,"ok":true})", "service version is incompatible"},
      {"oversized", R"({"schema":1,"ok":true,"error":")" + std::string(140000, 'x') + R"("})" "\n",
       "private service response exceeds 131072 bytes"},
  };
  int i = 0;
  for (auto& c : cases) {
    std::string sock = joinPath(dir.path(), "s" + std::to_string(i++));
    FakeService svc(sock, c.answer);
    auto got = Call(std::nullopt, sock, Request{.operation = "status"});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    if (c.name == std::string("refusal with code")) {
      const ResponseError* re = got.error().find<ResponseError>();
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->code, "approval_required");
      EXPECT_TRUE(got.error().is("approval_required"));
    }
  }
  auto missing = Call(std::nullopt, joinPath(dir.path(), "none.sock"), Request{.operation = "status"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("none.sock"), std::string::npos);
}

TEST(PrivateProtocol, CallGivesUpAtTheDeadline) {
  test::TempDir dir;
  std::string sock = joinPath(dir.path(), "quiet.sock");
  FakeService svc(sock, "", true);
  auto start = std::chrono::steady_clock::now();
  auto got = Call(start + 100ms, sock, Request{.operation = "status"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is("deadline_exceeded")) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PrivateProtocol, RequestRoundTripLeavesEmptyMembersOut) {
  Request r{.operation = "register", .workspace = "personal", .userToken = "tok<", .name = "pc", .company = true};
  std::string text = encodeRequest(r);
  EXPECT_EQ(text, R"({"schema":1,"operation":"register","workspace":"personal","user_token":"tok\u003c","name":"pc","company":true})");
  auto back = decodeRequest(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->userToken, "tok<");
  EXPECT_TRUE(back->company);
  EXPECT_FALSE(decodeRequest(R"({"operation":5})").has_value());
  EXPECT_EQ((ResponseError{"", "plain"}.text()), "plain");
}

}  // namespace
}  // namespace vdft::privnet
