// The release steps of an update: checksum list lookup, archive extraction, the executable
// swap with its rename-back, and downloads from the simulated download host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/file.hpp"
#include "config/endpoints.hpp"
#include "sim/api_server.hpp"
#include "sim/download_host.hpp"
#include "support/temp_dir.hpp"
#include "update/release.hpp"

namespace vdft::test {
namespace {

std::string read(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

TEST(UpdateChecksum, FindsTheAssetsLineAndComparesDigests) {
  TempDir dir;
  const std::string archive = joinPath(dir.path(), "a.zip");
  ASSERT_TRUE(writeFile(archive, "archive bytes", 0644));
  const std::string digest = sim::sha256Hex("archive bytes");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string asset = "vdft-1.2.3-linux-amd64.zip";
  const std::string other = sim::sha256Hex("x");

  struct Case {
    std::string name, list;
    bool match;
    std::string error;
  };
  std::vector<Case> cases{
      {"exact", digest + "  " + asset + "\n", true, ""},
      {"upper-case digest, tabs and runs of blanks", "\t" + upper + " \t  " + asset + "  \r\n", true, ""},
      {"first matching line wins", other + "  " + asset + "\n" + digest + "  " + asset + "\n", false, ""},
      {"a longer name is another asset", digest + "  " + asset + ".sig\n", false,
       "checksum not found for " + asset},
      {"name only in the first field", asset + "  " + digest + "\n", false, "checksum not found for " + asset},
      {"empty list", "", false, "checksum not found for " + asset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = joinPath(dir.path(), "checksums.txt");
    ASSERT_TRUE(writeFile(list, c.list, 0644));
    auto r = update::verifyChecksum(archive, asset, list);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.match);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_FALSE(update::verifyChecksum(archive, asset, joinPath(dir.path(), "none.txt")).has_value());
}

TEST(UpdateExtract, MatchesEntriesByTheirLastPathElement) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;  // extracted contents, or the error
    bool ok;
  };
  std::vector<Case> cases{
      {"top level", {{"README.txt", "r"}, {"vdft", "binary"}}, "binary", true},
      {"in a folder, after its directory entry", {{"bin/", ""}, {"bin/vdft", "nested"}}, "nested", true},
      {"the first of two wins", {{"a/vdft", "first"}, {"vdft", "second"}}, "first", true},
      {"similar names do not count", {{"vdft.exe.txt", "x"}, {"vdftd", "y"}, {"vdft/", ""}},
       "binary 'vdft' not found in archive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zip = sim::buildZip(c.entries);
    ASSERT_TRUE(zip.has_value());
    const std::string archive = joinPath(dir.path(), "r.zip");
    const std::string out = joinPath(dir.path(), "vdft");
    (void)removeFile(out);
    ASSERT_TRUE(writeFile(archive, *zip, 0644));
    auto st = update::extractZip(archive, dir.path(), "vdft");
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(read(out), c.want);
      struct stat sb {};
      ASSERT_EQ(::stat(out.c_str(), &sb), 0);
      EXPECT_TRUE(sb.st_mode & S_IXUSR);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_FALSE(fileExists(out));
    }
  }
  // Not an archive at all.
  const std::string junk = joinPath(dir.path(), "junk.zip");
  ASSERT_TRUE(writeFile(junk, "not a zip", 0644));
  auto st = update::extractZip(junk, dir.path(), "vdft");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("open archive"), std::string::npos) << st.error().message();
}

TEST(UpdateReplace, SwapsThroughOldAndPutsTheOldOneBackWhenTheCopyFails) {
  TempDir dir;
  const std::string current = joinPath(dir.path(), "vdft");
  const std::string fresh = joinPath(dir.path(), "new-vdft");
  ASSERT_TRUE(writeFile(current, "old", 0755));
  ASSERT_TRUE(writeFile(current + ".old", "leftover of an earlier update", 0755));
  ASSERT_TRUE(writeFile(fresh, "new", 0755));

  ASSERT_TRUE(update::replaceBinary(current, fresh).has_value());
  EXPECT_EQ(read(current), "new");
  EXPECT_FALSE(fileExists(current + ".old"));
  EXPECT_FALSE(fileExists(current + ".new"));

  // The copy fails (the source is a directory: opening works, reading does not).
  const std::string notAFile = joinPath(dir.path(), "dir");
  ASSERT_TRUE(mkdirAll(notAFile, 0755));
  auto st = update::replaceBinary(current, notAFile);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("copy new binary: ", 0), 0u) << st.error().message();
  EXPECT_EQ(read(current), "new");
  EXPECT_FALSE(fileExists(current + ".old"));
  EXPECT_FALSE(fileExists(current + ".new"));  // the half-written copy never stays

  // And a missing source.
  st = update::replaceBinary(current, joinPath(dir.path(), "nothing"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(read(current), "new");

  // Nothing to rename: nothing changes.
  st = update::replaceBinary(joinPath(dir.path(), "absent"), fresh);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("rename current binary: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(fileExists(joinPath(dir.path(), "absent")));
}

// A daemon's own update keeps the previous executable, as a second name of the very file that
// was in place (so the name never went missing), and can put it back in one rename.
TEST(UpdateReplace, KeepsThePreviousExecutableForADaemonAndPutsItBack) {
  TempDir dir;
  const std::string current = joinPath(dir.path(), "vdft");
  const std::string fresh = joinPath(dir.path(), "new-vdft");
  ASSERT_TRUE(writeFile(current, "old", 0755));
  ASSERT_TRUE(writeFile(fresh, "new", 0755));
  struct stat before{}, kept{};
  ASSERT_EQ(::stat(current.c_str(), &before), 0);

  ASSERT_TRUE(update::replaceBinary(current, fresh, /*keepPrevious=*/true).has_value());
  EXPECT_EQ(read(current), "new");
  EXPECT_EQ(read(current + ".old"), "old");
  EXPECT_FALSE(fileExists(current + ".new"));
  ASSERT_EQ(::stat((current + ".old").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino);  // linked, not renamed away
  EXPECT_EQ(kept.st_mode & 0777, 0755u);

  ASSERT_TRUE(update::restorePreviousBinary(current).has_value());
  EXPECT_EQ(read(current), "old");
  EXPECT_FALSE(fileExists(current + ".old"));
  // Nothing kept: nothing to put back, and the executable stays.
  auto st = update::restorePreviousBinary(current);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is("not_found"));
  EXPECT_EQ(read(current), "old");
}

TEST(UpdateDownload, WritesTheBodyOnlyForStatus200) {
  auto state = std::make_shared<sim::SimState>();
  sim::ApiServer server(state);
  ASSERT_TRUE(server.start().has_value());
  state->setDownload("file.bin", std::string("\0binary\xff", 8));
  TempDir dir;
  const std::string dest = joinPath(dir.path(), "out");

  update::Timing t;
  t.downloadLimit = std::chrono::seconds(5);
  ASSERT_TRUE(update::downloadFile(dest, server.baseUrl() + "/download/file.bin", t).has_value());
  EXPECT_EQ(read(dest), std::string("\0binary\xff", 8));

  const std::string missing = joinPath(dir.path(), "missing");
  auto st = update::downloadFile(missing, server.baseUrl() + "/download/nothing.zip", t);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "HTTP 404");
  EXPECT_FALSE(fileExists(missing));

  server.stop();
  st = update::downloadFile(missing, server.baseUrl() + "/download/file.bin", t);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(fileExists(missing));
}

TEST(UpdateDownload, HostComesFromTheBuildUnlessDevModeOverridesIt) {
  ::setenv("VDFT_DOWNLOAD_HOST", "http://127.0.0.1:1234/", 1);
  config::SetDevMode(false);
  EXPECT_NE(update::downloadHost(), "http://127.0.0.1:1234");
  config::SetDevMode(true);
  EXPECT_EQ(update::downloadHost(), "http://127.0.0.1:1234");
  EXPECT_EQ(update::assetURL("1.2.3"), "http://127.0.0.1:1234/download/vdft-1.2.3-linux-amd64.zip");
  EXPECT_EQ(update::checksumsURL(), "http://127.0.0.1:1234/download/checksums.txt");
  ::unsetenv("VDFT_DOWNLOAD_HOST");
  config::SetDevMode(false);
}

// A killed update leaves its work folder: the next update or daemon start removes the ones
// whose update has ended, and nothing else of that name or elsewhere.
TEST(UpdateWorkDir, StaleFoldersOfEndedUpdatesAreRemoved) {
  TempDir tmp;
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  auto at = [&](const std::string& name) { return joinPath(tmp.path(), name); };
  const std::string dead = fmt::format("vdft-update-{}-Ab12Cd", ended);
  const std::string live = fmt::format("vdft-update-{}-Ef34Gh", ::getpid());
  const std::string oldFormat = "vdft-update-Ij56Kl", oldFormatFresh = "vdft-update-Mn78Op";
  for (const auto& d : {dead, live, oldFormat, oldFormatFresh, std::string("vdft-update-not-a-folder-of-ours"),
                        std::string("other-Ab12Cd"), std::string("outside")}) {
    ASSERT_TRUE(mkdirAll(at(d), 0700));
    ASSERT_TRUE(writeFile(joinPath(at(d), "vdft.zip"), "partial", 0600));
  }
  // A day and a bit old, as an earlier release's killed update would have left it.
  struct timespec times[2] = {{::time(nullptr) - 25 * 3600, 0}, {::time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at(oldFormat).c_str(), times, 0), 0);
  // Names of the pattern that are no folder of an update: a link (to a folder that must not
  // be emptied through it) and a file.
  const std::string link = fmt::format("vdft-update-{}-Qr90St", ended);
  ASSERT_EQ(::symlink(at("outside").c_str(), at(link).c_str()), 0);
  const std::string file = fmt::format("vdft-update-{}-Uv12Wx", ended);
  ASSERT_TRUE(writeFile(at(file), "x", 0600));

  EXPECT_EQ(update::removeStaleWorkDirs(tmp.path()), 2u);
  EXPECT_FALSE(fileExists(at(dead)));
  EXPECT_FALSE(fileExists(at(oldFormat)));
  for (const auto& kept : {live, oldFormatFresh, std::string("vdft-update-not-a-folder-of-ours"),
                           std::string("other-Ab12Cd"), link, file})
    EXPECT_TRUE(fileExists(at(kept))) << kept;
  EXPECT_TRUE(fileExists(joinPath(at("outside"), "vdft.zip")));
  EXPECT_EQ(update::removeStaleWorkDirs(tmp.path()), 0u);

  // The folder an update makes names its process.
  auto work = update::WorkDir::create();
  ASSERT_TRUE(work);
  EXPECT_NE(work->path().find(fmt::format("vdft-update-{}-", ::getpid())), std::string::npos) << work->path();
}

}  // namespace
}  // namespace vdft::test
