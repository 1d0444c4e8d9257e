// A private tmux server for tests of what users see on a real terminal.
#pragma once

#include <chrono>
#include <string>

namespace vdft::test {

// Output of a shell command.
std::string shellOutput(const std::string& cmd);

class Tmux {
 public:
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  // Runs `script` under bash in a detached 120x40 session (written to `dir`/run.sh).
  bool start(const std::string& dir, const std::string& script);
  std::string screen() const;
  // A tmux format evaluated for the session ("#{alternate_on}"), with its newline.
  std::string query(const std::string& format) const;
  // Sends tmux key names ("C-c", "Enter") or, with literal, the text itself.
  void keys(const std::string& k, bool literal = false) const;
  // Waits until the visible screen contains `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  std::string base() const;
  std::string sock_;
};

}  // namespace vdft::test
