// The attached view: the live logs of some sessions until the user detaches (Ctrl+C, "d")
// or asks to stop them ("stop").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/signal.hpp"
#include "ipc/client.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

struct AttachOptions {
  int inputFd = 0;                 // where the detach and stop words are typed
  bool watchSignals = true;        // Ctrl+C and termination detach instead of ending the process
  Signal* detach = nullptr;        // fired from outside to detach (tests); owned by the caller
  std::chrono::milliseconds inputPoll{100};  // how often the input reader looks at the detach event
  // Whether the daemon still answers (unset = Ping); its "not_responding" error is not a
  // daemon that went away.
  std::function<Status()> daemonAlive;
};

// What one typed line asks for.
enum class AttachWord { none, detach, stop };
AttachWord attachWord(std::string_view line);

// Reads lines from `fd` one byte at a time, so that nothing after the line that ended the
// attachment is taken from the input: the next reader (a prompt, the shell) gets it intact.
// Returns false at the end of input or once `cancel` fires.
bool readLineUnlessCancelled(int fd, std::string& line, const Signal& cancel, std::chrono::milliseconds poll);

// Streams the sessions' logs (last 20 lines, then new ones) until detached; stops the
// sessions when asked to. Fails when the daemon goes away or stops answering while attached,
// and when the stop it was asked for could not be made.
Status attachSessions(const ipc::Client& client, const std::vector<ipc::SessionInfo>& sessions,
                      const AttachOptions& options = {});

}  // namespace vdft::cli
