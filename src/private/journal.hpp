// The service's change journals ("network-*.json"): each change to the system's network
// configuration with the command that undoes it. Repair and removal undo them here, last
// change first, tolerating changes that are already gone.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "private/tool.hpp"

namespace vdft::privnet {

struct Change {
  std::string program;
  std::vector<std::string> args;
  std::string undoProgram;
  std::vector<std::string> undoArgs;
  std::string input;  // left out when empty
  bool done = false;
  std::string guardCidr;    // left out when empty
  bool serviceDns = false;  // left out when false
  bool operator==(const Change&) const = default;
};

struct Journal {
  std::string path;  // where it was loaded from; not stored
  std::vector<Change> changes;
};

// A missing file is an empty journal for that path. A parse error comes back with the journal.
struct JournalLoadError {
  Error error;
  Journal journal;
};
std::expected<Journal, JournalLoadError> LoadJournal(const std::string& path);
Status save(const Journal& journal);
std::string journalText(const Journal& journal);

// Runs one undo command: (program, arguments, input).
using Executor = std::function<Status(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& input)>;

// Undoes the changes from last to first; what fails stays in the journal for the next attempt.
Status revert(Journal& journal, const Executor& executor, bool keepGuards);
bool alreadyReverted(const Error& err);

// The production executor: "@forwarding" runs the forwarding operation, anything else runs
// the tool, accepting the failure of a deletion of something already gone.
Status Execute(const std::string& program, const std::vector<std::string>& args, const std::string& input,
               const ToolRunner& runner = runProcess);

// Reference-counted IPv4 forwarding on interfaces: acquire|release, directory, owner ID
// [, TUN alias, owner JSON].
Status forwarding(const std::vector<std::string>& args, const ToolRunner& runner = runProcess);

}  // namespace vdft::privnet
