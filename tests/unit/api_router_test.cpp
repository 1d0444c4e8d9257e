// Endpoint selection on a fake clock: cooldowns, choice between two down endpoints, and the
// outage record's life cycle.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "api/router.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace vdft::api {
namespace {

struct FakeClock {
  SysTime now = SysTime(std::chrono::seconds(1'900'000'000));
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(Router, CooldownDoublesUpToFiveMinutes) {
  FakeClock clock;
  std::vector<std::string> logs;
  Router r("https://a.test/", "https://b.test", "", {}, clock.fn(), [&](std::string_view l) { logs.emplace_back(l); });
  EXPECT_EQ(r.Base(Host::Primary), "https://a.test");
  std::vector<std::chrono::milliseconds> seen;
  for (int i = 0; i < 6; ++i) {
    r.MarkFailure(Host::Primary);
    seen.push_back(r.cooldown(Host::Primary));
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{60s, 120s, 240s, 300s, 300s, 300s}));
  EXPECT_EQ(r.downUntil(Host::Primary), clock.now + 300s);
  EXPECT_EQ(r.Pick(), Host::Secondary);
  r.MarkSuccess(Host::Primary);
  EXPECT_EQ(r.cooldown(Host::Primary), 0ms);
  EXPECT_EQ(r.Pick(), Host::Primary);
  EXPECT_TRUE(logs.empty());  // the active endpoint never changed
}

TEST(Router, PickBetweenDownEndpoints) {
  FakeClock clock;
  Router r("https://a.test", "https://b.test", "", {}, clock.fn(), [](std::string_view) {});
  r.MarkFailure(Host::Primary);    // down 60 s
  r.MarkFailure(Host::Secondary);  // down 60 s: a tie goes to the secondary
  EXPECT_EQ(r.Pick(), Host::Secondary);
  r.MarkFailure(Host::Secondary);  // now 120 s: the primary comes back first
  EXPECT_EQ(r.Pick(), Host::Primary);
  clock.now += 60s;  // the primary's time is up (not before downUntil)
  EXPECT_EQ(r.Pick(), Host::Primary);

  Router single("https://a.test", "", "", {}, clock.fn(), [](std::string_view) {});
  single.MarkFailure(Host::Primary);
  EXPECT_FALSE(single.HasSecondary());
  EXPECT_EQ(single.Pick(), Host::Primary);
}

TEST(Router, OutageRecordIsWrittenRestoredAndCleared) {
  test::TempDir dir;
  std::string path = dir.path() + "/cfg/api_endpoint.json";
  FakeClock clock;
  std::vector<std::string> logs;
  auto logf = [&](std::string_view l) { logs.emplace_back(l); };
  {
    Router r("https://a.test/", "https://b.test", path, {}, clock.fn(), logf);
    r.MarkFailure(Host::Secondary);  // only the primary's outage is recorded
    EXPECT_FALSE(fileExists(path));
    r.MarkFailure(Host::Primary);
    auto text = readFile(path);
    ASSERT_TRUE(text);
    auto j = Json::parse(*text);
    EXPECT_EQ(j["primary"], "https://a.test");
    EXPECT_EQ(j["active"], "secondary");
    EXPECT_EQ(parseRFC3339(j["until"].get<std::string>()), clock.now + 60s);
    EXPECT_EQ(text->find(' '), std::string::npos);  // compact
  }
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/cfg")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);

  clock.now += 30s;
  Router restored("https://a.test", "https://b.test", path, {}, clock.fn(), logf);
  EXPECT_EQ(restored.Pick(), Host::Secondary);
  EXPECT_EQ(restored.cooldown(Host::Primary), 60s);
  restored.MarkSuccess(Host::Secondary);
  EXPECT_TRUE(logs.empty());  // restored as active secondary
  EXPECT_TRUE(fileExists(path));
  restored.MarkSuccess(Host::Primary);
  EXPECT_FALSE(fileExists(path));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "[api] endpoint switched secondary → primary (a.test)");

  // Without a secondary a record is neither read nor written.
  ASSERT_TRUE(writeFile(path, R"({"primary":"https://a.test","active":"secondary","until":")" +
                                  formatRFC3339Nano(clock.now + 60s) + "\"}",
                        0600));
  Router lone("https://a.test", "https://a.test", path, {}, clock.fn(), logf);
  EXPECT_EQ(lone.Pick(), Host::Primary);
  lone.MarkFailure(Host::Primary);
  EXPECT_TRUE(fileExists(path));  // untouched
}

TEST(Router, HostOf) {
  EXPECT_EQ(hostOf("https://api.veldrift.net"), "api.veldrift.net");
  EXPECT_EQ(hostOf("http://127.0.0.1:8080/base"), "127.0.0.1:8080");
  EXPECT_EQ(hostOf("not a url"), "not a url");
  EXPECT_EQ(hostOf("https://"), "https://");
}

TEST(TimeText, RoundTripAndRejects) {
  auto t = parseRFC3339("2026-03-04T05:06:07.25+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339UTC(*t), "2026-03-04T04:06:07.25Z");
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(*t)), t);
  EXPECT_EQ(parseRFC3339("2026-03-04T04:06:07Z"), *t - 250ms);
  for (const char* bad : {"", "2026-03-04", "2026-03-04T04:06:07", "2026-02-30T00:00:00Z", "2026-03-04T04:06:07.Z",
                          "2026-03-04 04:06:07Z", "2026-03-04T04:06:07+0100"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  // Times the clock cannot hold are its ends (they used to wrap around to another time).
  for (const char* late : {"9999-12-31T23:59:59Z", "2263-01-01T00:00:00Z", "2262-04-12T01:00:00+01:00"}) {
    EXPECT_EQ(parseRFC3339(late), SysTime::max()) << late;
  }
  for (const char* early : {"0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_EQ(parseRFC3339(early), SysTime::min()) << early;
  }
  auto edge = parseRFC3339("2262-04-10T00:00:00Z");
  ASSERT_TRUE(edge);
  EXPECT_EQ(formatRFC3339UTC(*edge), "2262-04-10T00:00:00Z");

  // Arithmetic on such times stops at the ends too.
  const SysTime now = SysTime(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(addClamped(SysTime::max(), 1s), SysTime::max());
  EXPECT_EQ(addClamped(SysTime::min() + 5s, -10s), SysTime::min());
  EXPECT_EQ(addClamped(SysTime(-now.time_since_epoch()), SysTime::duration::min()), SysTime::min());
  EXPECT_EQ(addClamped(now, 1s), now + 1s);
  EXPECT_EQ(diffClamped(SysTime::min(), now), SysTime::duration::min());
  EXPECT_EQ(diffClamped(SysTime::max(), SysTime::min()), SysTime::duration::max());
  EXPECT_EQ(diffClamped(now + 5s, now), std::chrono::seconds(5));
}

}  // namespace
}  // namespace vdft::api
