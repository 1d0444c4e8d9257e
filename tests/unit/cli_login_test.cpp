// The sign-in flows against the in-process simulated service.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <thread>

#include "base/strings.hpp"
#include "cli/account.hpp"
#include "cli/command.hpp"
#include "cli/style.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "support/api_sim.hpp"
#include "support/config_env.hpp"

namespace vdft::cli {
namespace {

using namespace std::chrono_literals;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setColorEnabled(false);
    setOutput(&out_);
    setTermWidthOverride(100);
    config::SetDevMode(true);
  }
  void TearDown() override {
    setOutput(nullptr);
    setTermWidthOverride(0);
    config::SetDevMode(false);
    setLoginTiming({});
  }
  // Polling in milliseconds; `onSleep` runs at every wait with its index, and the delay
  // (in "seconds") is recorded.
  void timing(std::function<void(int)> onSleep) {
    LoginTiming t;
    t.second = 1ms;
    t.sleep = [this, onSleep](std::chrono::milliseconds d) {
      delays_.push_back(d.count());
      onSleep(static_cast<int>(delays_.size()));
    };
    setLoginTiming(t);
  }
  std::string pendingCode() {
    auto codes = sim_.state->pendingUserCodes();
    return codes.empty() ? "" : codes.front();
  }
  LineReader lines(std::vector<std::string> input) {
    auto queue = std::make_shared<std::vector<std::string>>(std::move(input));
    return [queue](std::string& line) {
      if (queue->empty()) return false;
      line = queue->front();
      queue->erase(queue->begin());
      return true;
    };
  }

  test::TempHome home_;
  test::SimService sim_{false};
  test::ScopedEnv base_{"VDFT_API_BASE", sim_.primaryUrl()};
  test::ScopedEnv secondary_{"VDFT_API_BASE_SECONDARY", std::nullopt};
  std::ostringstream out_;
  std::vector<long> delays_;
};

TEST_F(LoginTest, IntervalFloorAndSlowDownSteps) {
  sim_.state->updateSettings([](sim::Settings& s) { s.deviceCodeInterval = 1; });
  timing([this](int n) {
    std::string code = pendingCode();
    if (n <= 2) sim_.state->slowDownDeviceCode(code);
    else sim_.state->approveDeviceCode(code, sim_.userId);
  });
  auto c = performDeviceLogin();
  ASSERT_TRUE(c) << c.error().message();
  // Interval 1 is below the floor: 5 s; each slow_down adds 2 s for every later poll.
  EXPECT_EQ(delays_, (std::vector<long>{5, 7, 9}));
  EXPECT_EQ(c->Email, "ada@example.test");
  EXPECT_TRUE(c->WorkspaceID.empty());
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *c);
  EXPECT_NE(out_.str().find("✓ Approved"), std::string::npos);
  EXPECT_NE(out_.str().find("Waiting for approval… press Ctrl+C to cancel"), std::string::npos);

  // A usable interval is taken as sent; the device ID survives the next login.
  delays_.clear();
  sim_.state->updateSettings([](sim::Settings& s) { s.deviceCodeInterval = 3; });
  timing([this](int) { sim_.state->approveDeviceCode(pendingCode(), sim_.userId); });
  auto again = performDeviceLogin();
  ASSERT_TRUE(again);
  EXPECT_EQ(delays_, (std::vector<long>{3}));
  EXPECT_EQ(again->DeviceID, c->DeviceID);
}

// The service's interval and expiry are seconds in 64 bits; multiplied out unchecked, a huge
// one overflowed into a negative wait (polling without pause) or a deadline already past.
TEST_F(LoginTest, HugeIntervalsAndExpiriesStayWithinBounds) {
  struct Case {
    std::int64_t interval, expiresIn;
    int slowDowns;
    std::vector<long> delays;
  };
  const std::int64_t huge = INT64_MAX;
  for (const Case& c : {
           Case{huge, huge, 0, {60}},
           Case{huge / 1000 + 1, huge / 1000 + 1, 0, {60}},  // the first that overflows in milliseconds
           Case{59, 0, 2, {59, 60, 60}},                     // slow_down stops at the bound too
           Case{-huge, -huge, 0, {5}},                       // below the floor: the defaults
       }) {
    SCOPED_TRACE(c.interval);
    delays_.clear();
    sim_.state->updateSettings([&](sim::Settings& s) {
      s.deviceCodeInterval = c.interval;
      s.deviceCodeExpiresIn = c.expiresIn;
    });
    timing([this, &c](int n) {
      std::string code = pendingCode();
      if (n <= c.slowDowns) sim_.state->slowDownDeviceCode(code);
      else sim_.state->approveDeviceCode(code, sim_.userId);
    });
    auto r = performDeviceLogin();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(delays_, c.delays);
  }
}

TEST_F(LoginTest, EndingsOfTheDeviceFlow) {
  timing([this](int) { sim_.state->denyDeviceCode(pendingCode()); });
  auto r = performDeviceLogin();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request was denied in the browser");

  // The code runs out while pending.
  sim_.state->updateSettings([](sim::Settings& s) { s.deviceCodeExpiresIn = 1; });
  timing([](int) { std::this_thread::sleep_for(5ms); });
  r = performDeviceLogin();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "code expired — run 'vdft login' again");

  // Any other failure while polling ends the login with that error as it is.
  sim_.state->updateSettings([](sim::Settings& s) { s.deviceCodeExpiresIn = 600; });
  sim::Fault f;
  f.pathPrefix = "/api/agent/device/token";
  f.status = 400;
  f.body = R"({"error":"bad things","error_code":"x"})";
  sim_.state->addFault(f);
  timing([](int) {});
  r = performDeviceLogin();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad things");
  EXPECT_FALSE(config::Load().has_value());

  sim_.state->clearFaults();
  test::ScopedEnv refused("VDFT_API_BASE", test::refusedUrl());
  r = performDeviceLogin();
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().message(), "could not start device login: ")) << r.error().message();
}

TEST_F(LoginTest, LegacyDeviceSwitchQuestion) {
  // The fixture's account is on a single-device plan with another device active.
  for (std::string answer : {"n", "", "maybe"}) {
    out_.str("");
    auto r = performLogin(lines({"ada@example.test", "correct horse", answer}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "login cancelled");
    EXPECT_NE(out_.str().find("needs confirmation\nFREE allows one active device. Current active device: ada-laptop"),
              std::string::npos)
        << out_.str();
    EXPECT_FALSE(config::Load().has_value());
  }
  out_.str("");
  auto r = performLogin(lines({" ada@example.test ", "correct horse", " YES "}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(out_.str().find("Make this device active and disconnect the previous one? [y/N]: Confirming device switch... ✓"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(config::Load()->Email, "ada@example.test");
}

TEST_F(LoginTest, OnlyWebLinksGoToTheBrowser) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-x http://a", "ms-settings:", ""})
    EXPECT_FALSE(openBrowser(url)) << url;
}

TEST_F(LoginTest, ClientNeedsCredentials) {
  auto c = getClient();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "not logged in - run 'vdft login' first");
}

}  // namespace
}  // namespace vdft::cli
