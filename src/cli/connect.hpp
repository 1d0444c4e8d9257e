// Pieces of `vdft connect` shared with other commands and tests: argument parsing, the
// selection screen and the lines printed for started sessions.
#pragma once

#include <string>
#include <vector>

#include "api/records.hpp"
#include "cli/command.hpp"
#include "cli/layout.hpp"
#include "ipc/records.hpp"

namespace vdft::cli {

struct ConnectArgs {
  bool all = false;
  bool detach = false;
  bool save = false;
  std::string localHost;  // normalised; "" = the default
  std::vector<std::string> selectors;
};
// Fails with "--local-host requires a value (e.g. 192.168.100.11)" or the local-target
// check's own error.
Result<ConnectArgs> parseConnectArgs(const Args& args);

// The tunnels chosen by the numbers in `answer` (0 = all; repeats stay; other words skipped).
std::vector<api::Tunnel> selectionFromAnswer(std::string_view answer, const std::vector<api::Tunnel>& tunnels);
// Shows the numbered list and reads one line.
std::vector<api::Tunnel> interactiveSelect(const std::vector<api::Tunnel>& tunnels, const std::string& deviceID,
                                           const LineReader& input);
// One line from standard input, read without buffering ahead (an attached view reads next).
LineReader rawStdinLineReader();

// "  ✓ <label>  <PROTO>  <ports>", centred.
void printStartedSession(const ipc::SessionInfo& s);

}  // namespace vdft::cli
