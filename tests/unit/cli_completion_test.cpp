// The completion scripts loaded into real shells: completing "vdft co" must offer
// completion, config and connect.
#include <gtest/gtest.h>

#include <sstream>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "config/settings.hpp"
#include "platform/process.hpp"
#include "support/front_tmux.hpp"
#include "support/temp_dir.hpp"

namespace vdft::cli {
namespace {

using namespace std::chrono_literals;

bool haveShell(const std::string& name) {
  auto r = platform::runProcess({"sh", "-c", "command -v " + name});
  return r && r->exitCode == 0;
}

class CompletionShellTest : public ::testing::Test {
 protected:
  void SetUp() override { registerCommands(); }
  // The script `vdft completion <shell>` prints, saved as `file` in the test directory.
  std::string script(const std::string& shell, const std::string& file) {
    std::ostringstream text;
    setOutput(&text);
    Status st = Execute({"completion", shell});
    setOutput(nullptr);
    EXPECT_TRUE(st);
    std::string path = dir_.path() + "/" + file;
    EXPECT_TRUE(writeFile(path, text.str(), 0644));
    return path;
  }
  test::TempDir dir_;
};

TEST_F(CompletionShellTest, Bash) {
  ASSERT_TRUE(haveShell("bash"));
  std::string path = script("bash", "vdft.bash");
  // Bash completes through the registered function; call it the way readline does.
  auto complete = [&](const std::string& words, int cword) {
    auto r = platform::runProcess(
        {"bash", "--norc", "--noprofile", "-c",
         "source \"$1\" && complete -p vdft && COMP_WORDS=(" + words + ") && COMP_CWORD=" + std::to_string(cword) +
             " && _vdft && printf '%s\\n' \"${COMPREPLY[@]}\"",
         "bash", path});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->output;
    return r->output;
  };
  EXPECT_EQ(complete("vdft co", 1), "complete -F _vdft vdft\ncompletion\nconfig\nconnect\n");
  std::string all = complete("vdft ''", 1);
  EXPECT_EQ(all, "complete -F _vdft vdft\n" + join(commandNames(), "\n") + "\n");
  EXPECT_EQ(complete("vdft connect co", 2), "complete -F _vdft vdft\n\n");  // only the first argument
  // The settings keys after `config get` and `config set`, and nowhere else.
  EXPECT_EQ(complete("vdft config set me", 3), "complete -F _vdft vdft\nmetrics\n");
  EXPECT_EQ(complete("vdft config get no", 3), "complete -F _vdft vdft\nnotify\nnotify-webhook\n");
  std::string keys;
  for (const auto& k : config::SettingKeys()) keys += k.Name + "\n";
  EXPECT_EQ(complete("vdft config get ''", 3), "complete -F _vdft vdft\n" + keys);
  EXPECT_EQ(complete("vdft config list me", 3), "complete -F _vdft vdft\n\n");
  EXPECT_EQ(complete("vdft config set metrics o", 4), "complete -F _vdft vdft\n\n");
}

TEST_F(CompletionShellTest, Fish) {
  if (!haveShell("fish")) GTEST_SKIP() << "fish is not installed";
  std::string path = script("fish", "vdft.fish");
  // An empty working directory: fish may add file names to the candidates.
  test::TempDir cwd;
  auto r = platform::runProcess({"sh", "-c", "cd \"$1\" && HOME=\"$1\" fish --no-config -c \"source '$2'; complete -C 'vdft co'\"",
                                 "sh", cwd.path(), path});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exitCode, 0) << r->output;
  std::vector<std::string> names;
  for (const auto& line : split(trim(r->output), "\n")) names.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(names, (std::vector<std::string>{"completion", "config", "connect"})) << r->output;
  EXPECT_NE(r->output.find("connect\t"), std::string::npos) << "with its description: " << r->output;

  auto keys = [&](const std::string& line) {
    auto k = platform::runProcess({"sh", "-c", "cd \"$1\" && HOME=\"$1\" fish --no-config -c \"source '$2'; complete -C '" +
                                                   line + "'\"",
                                   "sh", cwd.path(), path});
    EXPECT_TRUE(k);
    return k ? trim(k->output) : std::string();
  };
  EXPECT_EQ(keys("vdft config set me"), "metrics");
  EXPECT_EQ(keys("vdft config get health"), "health-check");
  EXPECT_EQ(keys("vdft config set metrics "), "");
}

// Types `typed` and Tab into an interactive zsh prepared by `setup`; the screen from the
// typed line on once `expect` shows there.
std::string zshListing(const std::string& dir, const std::string& setup, const std::string& typed = "vdft co",
                       const std::string& expect = "connect") {
  test::Tmux tmux;
  if (!tmux.start(dir, "cd '" + dir + "' && exec env -i HOME='" + dir + "' TERM=xterm PATH=/usr/bin:/bin zsh -f"))
    return "tmux did not start";
  tmux.keys(setup + "; echo RE\"\"ADY", true);
  tmux.keys("Enter");
  if (!tmux.waitFor("\nREADY", 10s)) return "no prompt: " + tmux.screen();
  tmux.keys(typed, true);
  tmux.keys("Tab");
  if (!tmux.waitFor(expect, 10s)) return "no listing: " + tmux.screen();
  std::string screen = tmux.screen();
  std::size_t at = screen.rfind(typed.substr(0, typed.rfind(' ')));
  return at == std::string::npos ? screen : screen.substr(at);
}

TEST_F(CompletionShellTest, Zsh) {
  if (!haveShell("zsh") || !haveShell("tmux")) GTEST_SKIP() << "zsh or tmux is not installed";
  // The documented way: the script as _vdft in a directory on $fpath; and simply sourced.
  ASSERT_TRUE(mkdirAll(dir_.path() + "/zfunc", 0755));
  script("zsh", "zfunc/_vdft");
  std::string sourced = script("zsh", "vdft.zsh");
  const std::string compinit = "autoload -Uz compinit; compinit -u -D";
  for (const std::string& setup : {"fpath=(" + dir_.path() + "/zfunc $fpath); " + compinit,
                                   compinit + "; source " + sourced}) {
    std::string listing = zshListing(dir_.path(), setup);
    for (const char* want : {"completion", "config", "connect"})
      EXPECT_NE(listing.find(want), std::string::npos) << setup << "\n" << listing;
    EXPECT_EQ(listing.find("status"), std::string::npos) << setup << "\n" << listing;
    // A settings key after `config set`: the one match is completed on the line.
    std::string key = zshListing(dir_.path(), setup, "vdft config set metr", "vdft config set metrics");
    EXPECT_NE(key.find("vdft config set metrics"), std::string::npos) << setup << "\n" << key;
  }
}

}  // namespace
}  // namespace vdft::cli
