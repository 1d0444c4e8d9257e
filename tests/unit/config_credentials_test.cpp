#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <thread>

#include "base/file.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "support/config_env.hpp"
#include "support/credentials_lock.hpp"

namespace vdft::config {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Credentials sample() {
  return Credentials{.Token = "tok<&>",
                     .RefreshToken = "ref",
                     .UserID = "u1",
                     .Username = "Ann",
                     .Email = "ann@example.com",
                     .DeviceID = "d1",
                     .PlanName = "Pro",
                     .WorkspaceID = ""};
}

TEST(ConfigPaths, DirFollowsHome) {
  test::TempHome home;
  EXPECT_EQ(Dir(), home.configDir());
  EXPECT_EQ(CredentialsPath(), home.configDir() + "/credentials.json");
}

TEST(Credentials, SaveWritesExactFileWithModes) {
  test::TempHome home;
  ASSERT_TRUE(Save(sample()));
  auto text = readFile(CredentialsPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"refresh_token\": \"ref\",\n"
            "  \"user_id\": \"u1\",\n"
            "  \"username\": \"Ann\",\n"
            "  \"email\": \"ann@example.com\",\n"
            "  \"device_id\": \"d1\",\n"
            "  \"plan_name\": \"Pro\"\n"
            "}");
  EXPECT_EQ(modeOf(CredentialsPath()), 0600u);
  EXPECT_EQ(modeOf(home.configDir()), 0700u);

  Credentials withWs = sample();
  withWs.WorkspaceID = "personal";
  ASSERT_TRUE(Save(withWs));
  text = readFile(CredentialsPath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"plan_name\": \"Pro\",\n  \"workspace_id\": \"personal\"\n}"), std::string::npos) << *text;
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, withWs);
}

TEST(Credentials, SaveTightensModeOfExistingFile) {
  test::TempHome home;
  ASSERT_TRUE(EnsureDir());
  ASSERT_TRUE(writeFile(CredentialsPath(), "{}", 0644));
  ASSERT_TRUE(Save(sample()));
  EXPECT_EQ(modeOf(CredentialsPath()), 0600u);
}

TEST(Credentials, LoadErrors) {
  test::TempHome home;
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is("not_found"));

  ASSERT_TRUE(EnsureDir());
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"token\": \"t\"", false},          // truncated
           {"[1,2]", false},                      // not an object
           {"{\"token\": 5}", false},             // wrong member type
           {"{\"token\": null, \"x\": 1}", true},  // null and unknown members are fine
           {"null", true},
       }) {
    ASSERT_TRUE(writeFile(CredentialsPath(), c.text, 0600));
    auto r = Load();
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, Credentials{});
    }
  }
}

TEST(Credentials, UpdateIfSameLoginWritesOnlyForSameLogin) {
  test::TempHome home;
  Credentials owner = sample();

  // No file: nothing written, nothing created.
  auto r = UpdateIfSameLogin(owner, [](Credentials& c) { c.Token = "new"; return true; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fileExists(CredentialsPath()));

  // Same login: the reloaded copy is changed, fields set meanwhile by others survive.
  Credentials onDisk = owner;
  onDisk.WorkspaceID = "team-7";
  ASSERT_TRUE(Save(onDisk));
  r = UpdateIfSameLogin(owner, [](Credentials& c) { c.Token = "new"; return true; });
  ASSERT_TRUE(r && r->has_value());
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "new");
  EXPECT_EQ(back->WorkspaceID, "team-7");

  // Another login (different user or device): left alone.
  for (auto mutate : std::vector<void (*)(Credentials&)>{
           [](Credentials& c) { c.UserID = "u2"; }, [](Credentials& c) { c.DeviceID = "d2"; }}) {
    Credentials other = owner;
    mutate(other);
    ASSERT_TRUE(Save(other));
    r = UpdateIfSameLogin(owner, [](Credentials& c) { c.Token = "stale"; return true; });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    back = Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, other);
  }

  // change() returning false reads without writing.
  ASSERT_TRUE(Save(owner));
  r = UpdateIfSameLogin(owner, [](Credentials& c) { c.Token = "unsaved"; return false; });
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->Token, "unsaved");
  EXPECT_EQ(Load()->Token, owner.Token);
}

TEST(Credentials, SaveFailsWhenDirectoryCannotBeCreated) {
  test::TempHome home;
  // A plain file where the directory should be.
  ASSERT_TRUE(writeFile(home.configDir(), "x", 0600));
  EXPECT_FALSE(Save(sample()));
}

TEST(Credentials, ConcurrentUpdatesLoseNothing) {
  // Two writers changing different fields of the same login, as a refresh and a workspace
  // choice in two processes would: each change must survive the other's rewrite.
  test::TempHome home;
  Credentials owner = sample();
  ASSERT_TRUE(Save(owner));
  constexpr int kRounds = 150;
  auto writer = [&](std::string Credentials::*field, const char* prefix) {
    for (int i = 1; i <= kRounds; ++i) {
      auto r = UpdateIfSameLogin(owner, [&](Credentials& c) {
        c.*field = prefix + std::to_string(i);
        return true;
      });
      ASSERT_TRUE(r && r->has_value());
      // What this writer set last is still there, whatever the other one did meanwhile.
      auto back = Load();
      ASSERT_TRUE(back);
      ASSERT_EQ((*back).*field, prefix + std::to_string(i));
    }
  };
  std::thread a(writer, &Credentials::Token, "tok-");
  std::thread b(writer, &Credentials::WorkspaceID, "ws-");
  a.join();
  b.join();
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "tok-" + std::to_string(kRounds));
  EXPECT_EQ(back->WorkspaceID, "ws-" + std::to_string(kRounds));
  EXPECT_EQ(back->RefreshToken, owner.RefreshToken);
}

TEST(Credentials, LockExcludesOtherHoldersAndNestsOnItsOwnThread) {
  test::TempHome home;
  ASSERT_TRUE(EnsureDir());
  auto heldElsewhere = [] {
    bool held = true;
    std::thread([&] { held = CredentialsLock(std::chrono::milliseconds(0)).held(); }).join();
    return held;
  };
  EXPECT_TRUE(heldElsewhere());  // free
  {
    CredentialsLock outer;
    ASSERT_TRUE(outer.held());
    {
      CredentialsLock inner(std::chrono::milliseconds(0));  // the same thread: no wait, no deadlock
      EXPECT_TRUE(inner.held());
      // A write by the holder goes through; the lock is still its own afterwards.
      ASSERT_TRUE(Save(sample()));
    }
    EXPECT_FALSE(heldElsewhere());
  }
  EXPECT_TRUE(heldElsewhere());  // released with the outermost holder
}

// Behind a frozen holder (another process stopped while holding the lock) one
// read-modify-write cycle waits once: the locks nested in it (UpdateIfSameLogin's own, then
// Save's) count the outer wait as theirs instead of each waiting again.
TEST(Credentials, NestedLocksDoNotAddUpTheirWaitsBehindAFrozenHolder) {
  using namespace std::chrono_literals;
  test::TempHome home;
  Credentials owner = sample();
  ASSERT_TRUE(Save(owner));
  test::FrozenLockHolder frozen(PathIn("credentials.lock"));
  ASSERT_TRUE(frozen.holding());
  test::FakeLockClock clock(30s);

  {
    CredentialsLock outer;
    EXPECT_FALSE(outer.held());
    EXPECT_EQ(clock.waited(), 30s);
    auto updated = UpdateIfSameLogin(owner, [](Credentials& c) {
      c.PlanName = "PRO";
      return true;
    });
    ASSERT_TRUE(updated);
    ASSERT_TRUE(updated->has_value());
  }
  EXPECT_EQ(clock.waited(), 30s);
  EXPECT_EQ(Load()->PlanName, "PRO");  // written unguarded, as the lock promises
}

// One operation's cycles one after the other behind a frozen holder (the daemon's reload:
// device ID, workspace, plan; the dashboard's refresh, then its plan) wait once between
// them: for a wait's length after a wait ran out, a lock on that thread tries only once.
// After that, or on another thread, a lock waits its full time again; a holder that let go
// is taken at once.
TEST(Credentials, SequentialCyclesBehindAFrozenHolderWaitOnce) {
  using namespace std::chrono_literals;
  test::TempHome home;
  Credentials owner = sample();
  ASSERT_TRUE(Save(owner));
  auto frozen = std::make_unique<test::FrozenLockHolder>(PathIn("credentials.lock"));
  ASSERT_TRUE(frozen->holding());
  test::FakeLockClock clock(30s);
  auto cycle = [&](const std::string& plan) {
    auto updated = UpdateIfSameLogin(owner, [&](Credentials& c) {
      c.PlanName = plan;
      return true;
    });
    ASSERT_TRUE(updated);
    ASSERT_TRUE(updated->has_value());
    EXPECT_EQ(Load()->PlanName, plan);
  };

  cycle("PRO");
  EXPECT_EQ(clock.waited(), 30s);
  cycle("TEAM");
  clock.advance(29s);
  cycle("FREE");
  EXPECT_EQ(clock.waited(), 30s);

  // The holder lets go: the next lock has it at once, and that ends the short tries.
  frozen.reset();
  {
    CredentialsLock lock;
    EXPECT_TRUE(lock.held());
  }
  EXPECT_EQ(clock.waited(), 30s);
  frozen = std::make_unique<test::FrozenLockHolder>(PathIn("credentials.lock"));
  ASSERT_TRUE(frozen->holding());
  cycle("TEAM");
  EXPECT_EQ(clock.waited(), 60s);

  // Once a wait's length has passed since, the holder may be another one: a full wait again.
  clock.advance(31s);
  cycle("PRO");
  EXPECT_EQ(clock.waited(), 90s);
  // Another thread has waited for nothing yet: it waits its own time.
  std::thread([&] { EXPECT_FALSE(CredentialsLock().held()); }).join();
  EXPECT_EQ(clock.waited(), 120s);
}

TEST(Credentials, RemoveCredentials) {
  test::TempHome home;
  auto r = RemoveCredentials();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fileExists(home.configDir()));  // nothing created for a login that is not there

  ASSERT_TRUE(Save(sample()));
  r = RemoveCredentials();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fileExists(CredentialsPath()));
  // A rewrite on behalf of the removed login does not bring it back.
  auto u = UpdateIfSameLogin(sample(), [](Credentials& c) { c.Token = "late"; return true; });
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->has_value());
  EXPECT_FALSE(fileExists(CredentialsPath()));
}

}  // namespace
}  // namespace vdft::config
