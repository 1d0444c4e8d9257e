#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/signal.hpp"
#include "config/settings.hpp"
#include "daemon/notifier.hpp"
#include "notify/notify.hpp"
#include "support/config_env.hpp"
#include "support/temp_dir.hpp"

namespace vdft::notify {
namespace {

const std::string kDash = "\xe2\x80\x94";

// A loopback webhook receiver answering every POST with a fixed status.
class Receiver {
 public:
  explicit Receiver(int status) {
    http_.Post("/hook", [this, status](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      body_ = req.body;
      contentType_ = req.get_header_value("Content-Type");
      ++hits_;
      res.status = status;
    });
    http_.Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hook", 307); });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~Receiver() {
    http_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string body_, contentType_;
  int hits_ = 0;
};

TEST(NotifyText, LabelsSummariesAndBody) {
  EXPECT_EQ(label("down"), "tunnel down");
  EXPECT_EQ(label("failover"), "tunnel failover");
  EXPECT_EQ(label("reconnected"), "tunnel reconnected");
  EXPECT_EQ(label("custom event"), "custom event");

  EXPECT_EQ(summary("mc", "failover", "moved to node n2.example"),
            "Veldrift " + kDash + " tunnel failover: mc (moved to node n2.example)");
  EXPECT_EQ(summary("mc", "down", ""), "Veldrift " + kDash + " tunnel down: mc");

  // Members sorted by key, the summary twice, HTML-sensitive characters escaped as the
  // service's encoder does.
  EXPECT_EQ(webhookBody("a<b>", "down", "lost & gone"),
            "{\"content\":\"Veldrift " + kDash + " tunnel down: a\\u003cb\\u003e (lost \\u0026 gone)\","
            "\"detail\":\"lost \\u0026 gone\",\"event\":\"down\","
            "\"text\":\"Veldrift " + kDash + " tunnel down: a\\u003cb\\u003e (lost \\u0026 gone)\","
            "\"tunnel\":\"a\\u003cb\\u003e\"}");
}

TEST(NotifyBalloon, QuotesThatEndAPowerShellStringNeverReachTheScript) {
  // Apostrophe and U+2018..U+201B are dropped; U+201C (a double quote) is harmless and stays.
  EXPECT_EQ(psSafe("Bob's \xe2\x80\x98x\xe2\x80\x99 \xe2\x80\x9a\xe2\x80\x9b \xe2\x80\x9cok\xe2\x80\x9d"),
            "Bobs x  \xe2\x80\x9cok\xe2\x80\x9d");
  EXPECT_EQ(psSafe("caf\xc3\xa9 \xe2\x80\x94 ok"), "caf\xc3\xa9 \xe2\x80\x94 ok");

  std::string script = balloonScript("Veldrift " + kDash + " tunnel down", "Bob's \xe2\x80\x99server'; rm -r x; '");
  EXPECT_NE(script.find("$n.BalloonTipTitle = 'Veldrift " + kDash + " tunnel down';"), std::string::npos) << script;
  EXPECT_NE(script.find("$n.BalloonTipText = 'Bobs server; rm -r x; ';"), std::string::npos) << script;
  EXPECT_EQ(script.find("\xe2\x80\x99"), std::string::npos);
  EXPECT_NE(script.find("ShowBalloonTip(5000)"), std::string::npos);
  EXPECT_NE(script.find("Start-Sleep -Seconds 6"), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);  // one line
  // Every quote left in the script belongs to a literal the script itself opens and closes.
  std::size_t quotes = 0;
  for (char c : script) quotes += c == '\'';
  EXPECT_EQ(quotes, 4u);
}

TEST(NotifyWebhook, SuccessFailureAndExactBody) {
  Receiver ok(204);
  ASSERT_TRUE(postWebhook(ok.url(), "Minecraft", "reconnected", "back online on n1"));
  EXPECT_EQ(ok.contentType(), "application/json");
  EXPECT_EQ(ok.body(), webhookBody("Minecraft", "reconnected", "back online on n1"));

  // No detail: no parentheses and an empty detail member.
  ASSERT_TRUE(postWebhook(ok.url(), "web", "down", ""));
  EXPECT_EQ(ok.body(), "{\"content\":\"Veldrift " + kDash + " tunnel down: web\",\"detail\":\"\",\"event\":\"down\","
                       "\"text\":\"Veldrift " + kDash + " tunnel down: web\",\"tunnel\":\"web\"}");

  Receiver missing(404);
  Status st = postWebhook(missing.url(), "web", "down", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 404");
}

TEST(NotifyWebhook, TransportErrorsAndSchemes) {
  // Nothing listens on port 1 of loopback.
  Status refused = postWebhook("http://127.0.0.1:1/hook", "web", "down", "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("webhook: "), std::string::npos);

  // Only web schemes are posted to.
  test::TempDir dir;
  ASSERT_TRUE(writeFile(dir.path() + "/secret", "x", 0600));
  EXPECT_FALSE(postWebhook("file://" + dir.path() + "/secret", "web", "down", ""));

  // A short time-out ends a request that gets no answer.
  httplib::Server slow;
  std::atomic<bool> release{false};
  slow.Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 204;
  });
  int port = slow.bind_to_any_port("127.0.0.1");
  std::thread t([&] { slow.listen_after_bind(); });
  Timing timing;
  timing.webhookTimeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  Status st = postWebhook("http://127.0.0.1:" + std::to_string(port) + "/hook", "web", "down", "", timing);
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release = true;
  slow.stop();
  t.join();
}

TEST(NotifyWebhook, FollowsRedirects) {
  Receiver r(204);
  ASSERT_TRUE(postWebhook(r.url("/moved"), "web", "down", ""));
  EXPECT_EQ(r.hits(), 1);
  EXPECT_EQ(r.body(), webhookBody("web", "down", ""));
}

// Channels that record instead of delivering; tasks run inline so results are immediate.
struct Recorder {
  std::mutex mu;
  int tasks = 0;
  std::vector<std::pair<std::string, std::string>> balloons;
  std::vector<std::string> hooks;
  Status webhookResult;
  Status desktopResult;
  bool desktopExists = true;

  Channels channels() {
    Channels c;
    c.desktop = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(mu);
      balloons.emplace_back(title, text);
      return desktopResult;
    };
    c.webhook = [this](const std::string& url, const std::string& tunnel, const std::string& kind,
                       const std::string& detail) {
      std::lock_guard lock(mu);
      hooks.push_back(url + "|" + tunnel + "|" + kind + "|" + detail);
      return webhookResult;
    };
    c.startTask = [this](std::function<void()> fn) {
      {
        std::lock_guard lock(mu);
        ++tasks;
      }
      fn();
    };
    c.hasDesktop = [this] { return desktopExists; };
    return c;
  }
};

class NotifyEmitTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  test::ScopedEnv container_{"VDFT_CONTAINER", std::nullopt};
  Recorder rec_;
};

TEST_F(NotifyEmitTest, BothChannelsOffStartsNothing) {
  ASSERT_TRUE(config::SetSetting("notify", "off"));
  Emit("mc", "down", "lost", rec_.channels());
  EXPECT_EQ(rec_.tasks, 0);
  EXPECT_TRUE(rec_.balloons.empty());
  EXPECT_TRUE(rec_.hooks.empty());
}

TEST_F(NotifyEmitTest, EachChannelOnItsOwnTask) {
  // Defaults: desktop on, no webhook.
  Emit("mc", "failover", "moved to node n2", rec_.channels());
  ASSERT_EQ(rec_.tasks, 1);
  ASSERT_EQ(rec_.balloons.size(), 1u);
  EXPECT_EQ(rec_.balloons[0].first, "Veldrift " + kDash + " tunnel failover");
  EXPECT_EQ(rec_.balloons[0].second, "mc: moved to node n2");

  ASSERT_TRUE(config::SetSetting("notify-webhook", "http://127.0.0.1:9/x"));
  Emit("mc", "down", "", rec_.channels());
  EXPECT_EQ(rec_.tasks, 3);
  ASSERT_EQ(rec_.balloons.size(), 2u);
  EXPECT_EQ(rec_.balloons[1].second, "mc");  // no detail: no ": "
  ASSERT_EQ(rec_.hooks.size(), 1u);
  EXPECT_EQ(rec_.hooks[0], "http://127.0.0.1:9/x|mc|down|");

  ASSERT_TRUE(config::SetSetting("notify", "off"));
  Emit("mc", "reconnected", "back online on n1", rec_.channels());
  EXPECT_EQ(rec_.tasks, 4);
  EXPECT_EQ(rec_.balloons.size(), 2u);
  EXPECT_EQ(rec_.hooks.size(), 2u);
}

TEST_F(NotifyEmitTest, EmitReturnsBeforeSlowDeliveries) {
  ASSERT_TRUE(config::SetSetting("notify-webhook", "http://127.0.0.1:9/x"));
  Signal done;
  std::atomic<int> finished{0};
  Channels c = defaultChannels();  // real tasks
  c.desktop = [&](const std::string&, const std::string&) -> Status {
    done.waitFor(std::chrono::seconds(10));
    ++finished;
    return {};
  };
  c.webhook = [&](const std::string&, const std::string&, const std::string&, const std::string&) -> Status {
    done.waitFor(std::chrono::seconds(10));
    ++finished;
    return {};
  };
  Emit("mc", "down", "x", c);  // would hang here if a delivery ran on the caller
  EXPECT_EQ(finished.load(), 0);
  done.fire();
  for (int i = 0; i < 500 && finished.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), 2);
}

TEST_F(NotifyEmitTest, TestReportAndBalloonWhateverTheSetting) {
  ASSERT_TRUE(config::SetSetting("notify", "off"));
  auto r = notify::Test(rec_.channels());
  EXPECT_EQ(r.report, "desktop notification sent (desktop notifications are off for tunnel events); no webhook configured");
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(rec_.balloons.size(), 1u);
  EXPECT_EQ(rec_.balloons[0].first, "Veldrift " + kDash + " test");
  EXPECT_EQ(rec_.balloons[0].second, "This is a test notification");
  EXPECT_TRUE(rec_.hooks.empty());
  ASSERT_TRUE(config::SetSetting("notify", "on"));

  // Against real receivers through the real webhook channel; every failure makes the test fail.
  Receiver ok(204), missing(404);
  Channels c = rec_.channels();
  c.webhook = defaultChannels().webhook;
  struct Case {
    std::string webhook;
    Status desktop;
    std::string report;
    bool ok;
  };
  const std::vector<Case> cases{
      {ok.url(), {}, "desktop notification sent; webhook delivered", true},
      {missing.url(), {}, "desktop notification sent; webhook failed: HTTP 404", false},
      {"", fail(Error("notify-send: exit status 1")),
       "desktop notification failed: notify-send: exit status 1; no webhook configured", false},
      {ok.url(), fail(Error("no helper")), "desktop notification failed: no helper; webhook delivered", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.report);
    ASSERT_TRUE(config::SetSetting("notify-webhook", k.webhook));
    rec_.desktopResult = k.desktop;
    c = rec_.channels();
    c.webhook = defaultChannels().webhook;
    auto got = notify::Test(c);
    EXPECT_EQ(got.report, k.report);
    EXPECT_EQ(got.ok, k.ok);
  }
  EXPECT_EQ(ok.body(), webhookBody("Test tunnel", "reconnected", "test notification"));
}

// Only the channels that are on count. With desktop notifications off the test balloon is
// still shown where a desktop exists, but neither its failure nor a session without any
// desktop (the usual headless server that uses a webhook) fails the test.
TEST_F(NotifyEmitTest, TestCountsOnlyTheChannelsThatAreOn) {
  Receiver ok(204);
  struct Case {
    const char* name;
    bool notifyOn, desktopExists;
    Status desktop;
    std::string report;
    bool ok;
    std::size_t balloons;
  };
  const std::vector<Case> cases{
      {"off, headless", false, false, {}, "desktop notifications are off; webhook delivered", true, 0},
      {"off, desktop, balloon fails", false, true, fail(Error("notify-send: exit status 1")),
       "desktop notifications are off (test balloon failed: notify-send: exit status 1); webhook delivered", true, 1},
      {"on, headless", true, false, fail(Error("notify-send: exit status 1")),
       "desktop notification failed: notify-send: exit status 1; webhook delivered", false, 1},
  };
  ASSERT_TRUE(config::SetSetting("notify-webhook", ok.url()));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(config::SetSetting("notify", k.notifyOn ? "on" : "off"));
    Recorder rec;
    rec.desktopExists = k.desktopExists;
    rec.desktopResult = k.desktop;
    Channels c = rec.channels();
    c.webhook = defaultChannels().webhook;
    auto got = notify::Test(c);
    EXPECT_EQ(got.report, k.report);
    EXPECT_EQ(got.ok, k.ok);
    EXPECT_EQ(rec.balloons.size(), k.balloons);
  }
  EXPECT_EQ(ok.hits(), 3);
}

TEST_F(NotifyEmitTest, TestWaitsForTheBalloonOnItsOwnTask) {
  // The real task starter (a thread of its own): the test still reports the helper's result,
  // which arrives after the webhook was posted.
  Channels c = defaultChannels();
  Signal release;
  c.desktop = [&](const std::string&, const std::string&) -> Status {
    release.wait();
    return fail(Error("notify-send: exit status 2"));
  };
  c.webhook = [&](const std::string&, const std::string&, const std::string&, const std::string&) -> Status {
    release.fire();
    return {};
  };
  ASSERT_TRUE(config::SetSetting("notify-webhook", "http://127.0.0.1:1/hook"));
  auto got = notify::Test(c);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.report, "desktop notification failed: notify-send: exit status 2; webhook delivered");
}

TEST_F(NotifyEmitTest, DaemonNotifierReachesTheWebhook) {
  // What runners and the heartbeat call in a real daemon.
  Receiver r(204);
  ASSERT_TRUE(config::SetSetting("notify", "off"));
  ASSERT_TRUE(config::SetSetting("notify-webhook", r.url()));
  daemon::userNotifier()->emit("mc", "failover", "moved to node 127.0.0.3");
  for (int i = 0; i < 500 && r.hits() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(r.hits(), 1);
  EXPECT_EQ(r.body(), webhookBody("mc", "failover", "moved to node 127.0.0.3"));
}

TEST(NotifyDesktop, LinuxHelperGetsTheTextsAsArguments) {
  test::TempDir bin;
  const std::string log = bin.path() + "/args";
  // The fake records each argument on its own line.
  ASSERT_TRUE(writeFile(bin.path() + "/notify-send",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n", 0755));
  test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(Desktop("Veldrift " + kDash + " tunnel down", "it's $(touch " + bin.path() + "/pwned); `id`"));
  auto got = readFile(log);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "--app-name=Veldrift\n--expire-time=5000\n--\nVeldrift " + kDash +
                      " tunnel down\nit's $(touch " + bin.path() + "/pwned); `id`\n");
  EXPECT_FALSE(readFile(bin.path() + "/pwned"));

  ASSERT_TRUE(Desktop("t", "x"));

  // A helper that fails or is missing is an error (events drop it, the test reports it).
  ASSERT_TRUE(writeFile(bin.path() + "/notify-send", "#!/bin/sh\necho no bus >&2\nexit 3\n", 0755));
  auto failed = Desktop("t", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "notify-send: exit status 3: no bus");
  test::ScopedEnv empty("PATH", bin.path() + "/none");
  auto missing = Desktop("t", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("notify-send: ", 0), 0u) << missing.error().message();
}

}  // namespace
}  // namespace vdft::notify
