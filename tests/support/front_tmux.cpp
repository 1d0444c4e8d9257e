/*
 * Drives a tmux server through shell commands, so a test can run a script on a terminal and look
 * at what it displays. Each action is one blocking shell call built on base(), which names the
 * instance's own socket. A test calls start() first, then sends keys and polls the screen;
 * destruction kills the server.
 */
#include "support/front_tmux.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

namespace vdft::test {

namespace {
int nextId() {
  static std::atomic<int> id{0};
  return ++id;
}
}  // namespace

std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// A server per instance: one killed just before the next starts may still hold its socket.
Tmux::Tmux() : sock_("vdft-tun-" + std::to_string(::getpid()) + "-" + std::to_string(nextId())) {}
Tmux::~Tmux() { shellOutput(base() + " kill-server 2>/dev/null"); }

// The empty configuration file keeps a user's own tmux settings out of the test.
std::string Tmux::base() const { return "tmux -L " + sock_ + " -f /dev/null"; }

bool Tmux::start(const std::string& dir, const std::string& script) {
  std::string path = dir + "/run.sh";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  shellOutput(base() + " new-session -d -s t -x 120 -y 40 'bash " + path + "'");
  // has-session prints nothing on success, and 2>&1 captures its complaint otherwise, so empty
  // output means the session exists.
  return shellOutput(base() + " has-session -t t 2>&1").empty();
}

std::string Tmux::screen() const { return shellOutput(base() + " capture-pane -p -t t"); }

std::string Tmux::query(const std::string& format) const {
  return shellOutput(base() + " display-message -p -t t '" + format + "'");
}

void Tmux::keys(const std::string& k, bool literal) const {
  // With -l tmux types the text itself: "Enter" becomes five letters, not a key press.
  shellOutput(base() + " send-keys -t t " + (literal ? "-l '" + k + "'" : k));
}

bool Tmux::waitFor(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace vdft::test
